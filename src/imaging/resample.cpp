// Lanczos resampling with the exact fixed-point arithmetic stored fingerprints were made with.
// Integer sums are order-independent (wrapping 32-bit arithmetic, true totals fit), so the
// vectorised kernels regroup them freely and still give every byte of the scalar ones.
#include "imaging/resample.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>

#include "core/error.hpp"
#include "imaging/convert.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZUNO_HAVE_X86 1
#endif

namespace zuno::imaging {

namespace {

constexpr int PRECISION_BITS = 22;
constexpr std::int32_t ROUNDING = 1 << (PRECISION_BITS - 1);
constexpr int LANE_OUTPUTS = 16;  // outputs per register in the short kernels
constexpr int LANE_WINDOW = 128;  // the samples two 64-byte registers hold

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x = x * M_PI;
  return std::sin(x) / x;
}

double lanczos(double x) {
  if (-3.0 <= x && x < 3.0) return sinc(x) * sinc(x / 3);
  return 0.0;
}

// The filter again without the math library's sine, which is most of the cost of new weights:
// sin(pi x) from x reduced by the nearest whole number and a series to the 19th power, four
// samples at a time. Within 1e-15 of `lanczos` on [-3, 3); lanczos_axis takes its weights from
// it only where that cannot change one of them.
typedef double Double4 __attribute__((vector_size(32)));

// (Vectors by reference: passing them by value would depend on the instruction set.)
[[gnu::always_inline]] inline void sinc_close4(const Double4& x, Double4& out) {
  const Double4 nearest = x - x + 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to whole
  const Double4 n = (x + nearest) - nearest;
  const Double4 y = M_PI * (x - n);
  const Double4 y2 = y * y;
  Double4 p = y2 * (-1.0 / 121645100408832000.0) + 1.0 / 355687428096000.0;
  p = p * y2 - 1.0 / 1307674368000.0;
  p = p * y2 + 1.0 / 6227020800.0;
  p = p * y2 - 1.0 / 39916800.0;
  p = p * y2 + 1.0 / 362880.0;
  p = p * y2 - 1.0 / 5040.0;
  p = p * y2 + 1.0 / 120.0;
  p = p * y2 - 1.0 / 6.0;
  p = p * y2 + 1.0;
  const Double4 half = n * 0.5;
  const Double4 s = (((half + nearest) - nearest) == half) ? y * p : -(y * p);  // sin(pi x)
  const Double4 r = s / (M_PI * x);
  out = n == 0.0 ? p : r;
}

// Filter values of taps [0, count) at x = (j + xmin - center + 0.5) * ss, as lanczos_axis
// computes them; `w` has room for `count` rounded up to 4.
[[gnu::always_inline]] inline void lanczos_close_row(double* w, int count, int xmin, double center,
                                                     double ss) {
  for (int j = 0; j < count; j += 4) {
    Double4 at;
    for (int m = 0; m < 4; ++m) at[m] = static_cast<double>(j + m + xmin);
    const Double4 x = (at - center + 0.5) * ss;
    Double4 a, b;
    sinc_close4(x, a);
    sinc_close4(x / 3.0, b);
    const Double4 v = a * b;
    const Double4 inside = (x >= -3.0) & (x < 3.0) ? v : v - v;
    for (int m = 0; m < 4; ++m) w[j + m] = inside[m];
  }
}

void lanczos_close_row_plain(double* w, int count, int xmin, double center, double ss) {
  lanczos_close_row(w, count, xmin, center, ss);
}

#ifdef ZUNO_HAVE_X86
__attribute__((target("avx2,fma"))) void lanczos_close_row_avx2(double* w, int count, int xmin,
                                                                double center, double ss) {
  lanczos_close_row(w, count, xmin, center, ss);
}
#endif

inline std::int32_t fixed_weight(double v) {
  return v < 0 ? static_cast<std::int32_t>(-0.5 + v * (1 << PRECISION_BITS))
               : static_cast<std::int32_t>(0.5 + v * (1 << PRECISION_BITS));
}

// The fixed-point weights of one output from filter values each within `error` of the exact
// ones: false (and nothing certain) when one of them lies so close to a rounding boundary that
// the exact values might round the other way, or when the sum is too small to bound.
bool weights_if_certain(const double* w, int n, double error, std::int32_t* k) {
  double sum = 0.0, magnitude = 0.0;
  for (int j = 0; j < n; ++j) {
    sum += w[j];
    magnitude += std::fabs(w[j]);
  }
  // The exact sum differs by each value's error and by the roundings of the additions.
  const double sum_error = n * (error + 4e-16 * magnitude);
  if (std::fabs(sum) < 1e-3 || std::fabs(sum) <= 4 * sum_error) return false;
  const double scale = 1 << PRECISION_BITS;
  const double spread = 2.0 * scale / (std::fabs(sum) - sum_error);
  const double inverse = 1.0 / sum;  // one more rounding, well inside the margin
  for (int j = 0; j < n; ++j) {
    const double v = w[j] * inverse;
    // Rounding is symmetric about 0; the boundaries are the halves. The last term covers the
    // rounding of the exact road's own "t + 0.5" (a few units in the last place at 2^22).
    const double t = std::fabs(v * scale);
    const double margin = spread * (error + std::fabs(v) * sum_error) + 1e-8;
    if (std::fabs(t - static_cast<double>(static_cast<long long>(t)) - 0.5) <= margin) return false;
    k[j] = fixed_weight(v);
  }
  return true;
}

inline std::uint8_t clip8(std::int32_t value) {
  const std::int32_t shifted = value >> PRECISION_BITS;
  return static_cast<std::uint8_t>(shifted < 0 ? 0 : (shifted > 255 ? 255 : shifted));
}

LanczosKernels detect_kernels() {
#ifdef ZUNO_HAVE_X86
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi"))
    return LanczosKernels::avx512;
  if (__builtin_cpu_supports("avx2")) return LanczosKernels::avx2;
#endif
  return LanczosKernels::scalar;
}

const LanczosKernels BEST_KERNELS = detect_kernels();
std::atomic<LanczosKernels> kernels_in_use{BEST_KERNELS};

std::atomic<bool> close_weights_allowed{true};

inline LanczosKernels kernels_now() { return kernels_in_use.load(std::memory_order_relaxed); }
inline bool simd_now() { return kernels_now() != LanczosKernels::scalar; }

void horizontal_row_scalar(const LanczosAxis& axis, const std::uint8_t* src, std::uint8_t* dst) {
  for (int i = 0; i < axis.out_size; ++i) {
    const std::uint8_t* s = src + axis.first[i];
    const std::int32_t* k = axis.weights.data() + static_cast<std::size_t>(i) * axis.stride;
    std::int32_t sum = ROUNDING;
    for (int j = 0; j < axis.count[i]; ++j) sum += s[j] * k[j];
    dst[i] = clip8(sum);
  }
}

void vertical_scalar(const LanczosAxis& axis, int y0, int y1, const std::uint8_t* src,
                     std::size_t src_stride, std::size_t row_bytes, std::uint8_t* dst,
                     std::size_t dst_stride) {
  for (int y = y0; y < y1; ++y) {
    const std::int32_t* k = axis.weights.data() + static_cast<std::size_t>(y) * axis.stride;
    const std::uint8_t* base = src + static_cast<std::size_t>(axis.first[y]) * src_stride;
    std::uint8_t* out = dst + static_cast<std::size_t>(y) * dst_stride;
    for (std::size_t x = 0; x < row_bytes; ++x) {
      std::int32_t sum = ROUNDING;
      for (int j = 0; j < axis.count[y]; ++j) sum += base[j * src_stride + x] * k[j];
      out[x] = clip8(sum);
    }
  }
}

#ifdef ZUNO_HAVE_X86
__attribute__((target("avx2"))) inline std::uint32_t hsum_epi32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

// Each weight is high * 2^15 + low, so one pair of 16-bit multiply-adds covers 16 taps.
__attribute__((target("avx2"))) void horizontal_row_avx2(const LanczosAxis& axis,
                                                         const std::uint8_t* src,
                                                         std::uint8_t* dst) {
  const int stride = axis.stride;
  for (int i = 0; i < axis.out_size; ++i) {
    const std::uint8_t* s = src + axis.first[i];
    const std::int16_t* hi = axis.high.data() + static_cast<std::size_t>(i) * stride;
    const std::int16_t* lo = axis.low.data() + static_cast<std::size_t>(i) * stride;
    __m256i acc_hi = _mm256_setzero_si256();
    __m256i acc_lo = _mm256_setzero_si256();
    const int blocks = (axis.count[i] + 15) & ~15;
    for (int j = 0; j < blocks; j += 16) {
      const __m256i v =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j)));
      acc_hi = _mm256_add_epi32(
          acc_hi,
          _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + j))));
      acc_lo = _mm256_add_epi32(
          acc_lo,
          _mm256_madd_epi16(v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + j))));
    }
    const __m256i acc = _mm256_add_epi32(_mm256_slli_epi32(acc_hi, 15), acc_lo);
    const std::uint32_t sum = hsum_epi32(acc) + static_cast<std::uint32_t>(ROUNDING);
    dst[i] = clip8(static_cast<std::int32_t>(sum));
  }
}

// Sums of four accumulators in one vector: lane r holds the total of acc[r].
__attribute__((target("avx2"))) inline __m128i hsum4_epi32(__m256i a, __m256i b, __m256i c,
                                                           __m256i d) {
  const __m256i ab = _mm256_hadd_epi32(a, b);
  const __m256i cd = _mm256_hadd_epi32(c, d);
  const __m256i abcd = _mm256_hadd_epi32(ab, cd);
  return _mm_add_epi32(_mm256_castsi256_si128(abcd), _mm256_extracti128_si256(abcd, 1));
}

// The four rows' totals of output i, rounded, shifted and clamped as the scalar kernel does.
__attribute__((target("avx2"))) inline void store_four_outputs(__m128i sums,
                                                               std::uint8_t* const dst[4], int i) {
  __m128i v = _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(ROUNDING)), PRECISION_BITS);
  v = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
  const std::uint32_t bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  dst[0][i] = static_cast<std::uint8_t>(bytes);
  dst[1][i] = static_cast<std::uint8_t>(bytes >> 8);
  dst[2][i] = static_cast<std::uint8_t>(bytes >> 16);
  dst[3][i] = static_cast<std::uint8_t>(bytes >> 24);
}

__attribute__((target("avx2"))) inline __m256i widen16(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) void horizontal_rows4_avx2(const LanczosAxis& axis,
                                                           const std::uint8_t* const src[4],
                                                           std::uint8_t* const dst[4]) {
  const int stride = axis.stride;
  for (int i = 0; i < axis.out_size; ++i) {
    const int first = axis.first[i];
    const std::uint8_t* s0 = src[0] + first;
    const std::uint8_t* s1 = src[1] + first;
    const std::uint8_t* s2 = src[2] + first;
    const std::uint8_t* s3 = src[3] + first;
    const int blocks = (axis.count[i] + 15) & ~15;
    __m128i sums;
    if (axis.narrow_fits) {
      const std::int16_t* k = axis.narrow.data() + static_cast<std::size_t>(i) * stride;
      __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
      for (int j = 0; j < blocks; j += 16) {
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k + j));
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(widen16(s0 + j), w));
        a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(widen16(s1 + j), w));
        a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(widen16(s2 + j), w));
        a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(widen16(s3 + j), w));
      }
      sums = hsum4_epi32(a0, a1, a2, a3);
    } else {
      const std::int16_t* hi = axis.high.data() + static_cast<std::size_t>(i) * stride;
      const std::int16_t* lo = axis.low.data() + static_cast<std::size_t>(i) * stride;
      __m256i h0 = _mm256_setzero_si256(), h1 = h0, h2 = h0, h3 = h0;
      __m256i l0 = h0, l1 = h0, l2 = h0, l3 = h0;
      for (int j = 0; j < blocks; j += 16) {
        const __m256i wh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + j));
        const __m256i wl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + j));
        const __m256i v0 = widen16(s0 + j), v1 = widen16(s1 + j);
        const __m256i v2 = widen16(s2 + j), v3 = widen16(s3 + j);
        h0 = _mm256_add_epi32(h0, _mm256_madd_epi16(v0, wh));
        l0 = _mm256_add_epi32(l0, _mm256_madd_epi16(v0, wl));
        h1 = _mm256_add_epi32(h1, _mm256_madd_epi16(v1, wh));
        l1 = _mm256_add_epi32(l1, _mm256_madd_epi16(v1, wl));
        h2 = _mm256_add_epi32(h2, _mm256_madd_epi16(v2, wh));
        l2 = _mm256_add_epi32(l2, _mm256_madd_epi16(v2, wl));
        h3 = _mm256_add_epi32(h3, _mm256_madd_epi16(v3, wh));
        l3 = _mm256_add_epi32(l3, _mm256_madd_epi16(v3, wl));
      }
      sums = _mm_add_epi32(_mm_slli_epi32(hsum4_epi32(h0, h1, h2, h3), 15),
                           hsum4_epi32(l0, l1, l2, l3));
    }
    // Wrapping adds leave the exact total; clamp as the scalar kernel does.
    store_four_outputs(sums, dst, i);
  }
}

#define ZUNO_AVX512 \
  __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni,avx512vbmi")))

// GCC 12 takes the deliberately undefined vectors inside some AVX-512 intrinsics for
// uninitialised ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Byte multiply-adds straight on the samples, 64 taps at a time: each digit plane of the weights
// is one multiply-add per 64 taps and row, and the digits are put together once per output.
// Taps past the count are masked off, so no load reaches beyond an output's own samples.
template <int ROWS, int DIGITS>
ZUNO_AVX512 void horizontal_digits_avx512(const LanczosAxis& axis, const std::uint8_t* const src[],
                                          std::uint8_t* const dst[]) {
  const std::size_t stride = static_cast<std::size_t>(axis.stride);
  for (int i = 0; i < axis.out_size; ++i) {
    const int first = axis.first[i];
    const int n = axis.count[i];
    // With two digits the first plane (all zeros) is skipped.
    const std::int8_t* w0 = axis.digits.data() + static_cast<std::size_t>(3 * i + 3 - DIGITS) * stride;
    __m512i acc[DIGITS][ROWS];
#pragma GCC unroll 4
    for (int d = 0; d < DIGITS; ++d)
#pragma GCC unroll 4
      for (int r = 0; r < ROWS; ++r) acc[d][r] = _mm512_setzero_si512();
    for (int j = 0; j < n; j += 64) {
      const int left = n - j;
      const __mmask64 m = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
      __m512i w[DIGITS];
#pragma GCC unroll 4
      for (int d = 0; d < DIGITS; ++d) w[d] = _mm512_maskz_loadu_epi8(m, w0 + d * stride + j);
#pragma GCC unroll 4
      for (int r = 0; r < ROWS; ++r) {
        const __m512i p = _mm512_maskz_loadu_epi8(m, src[r] + first + j);
#pragma GCC unroll 4
        for (int d = 0; d < DIGITS; ++d) acc[d][r] = _mm512_dpbusd_epi32(acc[d][r], p, w[d]);
      }
    }
    // Wrapping arithmetic keeps every total exact, as in the other kernels.
    __m256i total[ROWS];
#pragma GCC unroll 4
    for (int r = 0; r < ROWS; ++r) {
      __m512i t = acc[DIGITS - 1][r];
      t = _mm512_add_epi32(t, _mm512_slli_epi32(acc[DIGITS - 2][r], 8));
      if (DIGITS == 3) t = _mm512_add_epi32(t, _mm512_slli_epi32(acc[0][r], 16));
      total[r] = _mm256_add_epi32(_mm512_castsi512_si256(t), _mm512_extracti64x4_epi64(t, 1));
    }
    if constexpr (ROWS == 4) {
      const __m128i sums = hsum4_epi32(total[0], total[1], total[2], total[3]);
      store_four_outputs(sums, dst, i);
    } else {
      const std::uint32_t sum = hsum_epi32(total[0]) + static_cast<std::uint32_t>(ROUNDING);
      dst[0][i] = clip8(static_cast<std::int32_t>(sum));
    }
  }
}

// Short kernels: 16 outputs in the 16 lanes of one register, each lane multiplying the 4
// samples of its own taps (picked out of the 128-sample window by a byte permutation) with
// their weights' digits; no sums across lanes.
template <int ROWS, int DIGITS>
ZUNO_AVX512 void horizontal_lanes_avx512(const LanczosAxis& axis, const std::uint8_t* const src[],
                                         std::uint8_t* const dst[]) {
  const int steps = axis.lane_steps;
  const int out = axis.out_size;
  const __m512i rounding = _mm512_set1_epi32(ROUNDING);
  const __m512i zero = _mm512_setzero_si512();
  const std::int8_t* step = axis.lanes.data();
  for (int g = 0; g * LANE_OUTPUTS < out; ++g) {
    const int base = axis.lane_base[g];
    // Samples past the row read as 0; their weights are 0.
    const int avail = axis.in_size - base;
    const __mmask64 m_lo = avail >= 64 ? ~__mmask64{0}
                           : avail > 0  ? (__mmask64{1} << avail) - 1
                                        : __mmask64{0};
    const __mmask64 m_hi = avail >= 128 ? ~__mmask64{0}
                           : avail > 64 ? (__mmask64{1} << (avail - 64)) - 1
                                        : __mmask64{0};
    __m512i lo[ROWS], hi[ROWS], acc[DIGITS][ROWS];
#pragma GCC unroll 4
    for (int r = 0; r < ROWS; ++r) {
      lo[r] = _mm512_maskz_loadu_epi8(m_lo, src[r] + base);
      hi[r] = _mm512_maskz_loadu_epi8(m_hi, src[r] + base + 64);
#pragma GCC unroll 4
      for (int d = 0; d < DIGITS; ++d) acc[d][r] = zero;
    }
    for (int s = 0; s < steps; ++s, step += 256) {
      const __m512i index = _mm512_loadu_si512(step);
      __m512i w[DIGITS];
#pragma GCC unroll 4
      for (int d = 0; d < DIGITS; ++d) w[d] = _mm512_loadu_si512(step + 64 * (4 - DIGITS + d));
#pragma GCC unroll 4
      for (int r = 0; r < ROWS; ++r) {
        const __m512i p = _mm512_permutex2var_epi8(lo[r], index, hi[r]);
#pragma GCC unroll 4
        for (int d = 0; d < DIGITS; ++d) acc[d][r] = _mm512_dpbusd_epi32(acc[d][r], p, w[d]);
      }
    }
    const int n = std::min(LANE_OUTPUTS, out - g * LANE_OUTPUTS);
    const __mmask16 m_out = static_cast<__mmask16>((1u << n) - 1);
#pragma GCC unroll 4
    for (int r = 0; r < ROWS; ++r) {
      __m512i t = _mm512_add_epi32(acc[DIGITS - 1][r], rounding);
      t = _mm512_add_epi32(t, _mm512_slli_epi32(acc[DIGITS - 2][r], 8));
      if (DIGITS == 3) t = _mm512_add_epi32(t, _mm512_slli_epi32(acc[0][r], 16));
      t = _mm512_max_epi32(_mm512_srai_epi32(t, PRECISION_BITS), zero);
      _mm_mask_storeu_epi8(dst[r] + g * LANE_OUTPUTS, m_out, _mm512_cvtusepi32_epi8(t));
    }
  }
}

// The vector kernels for `rows` rows (1 or 4); false when the axis has no digits.
bool horizontal_avx512(const LanczosAxis& axis, int rows, const std::uint8_t* const src[],
                       std::uint8_t* const dst[]) {
  if (axis.lane_steps > 0) {
    if (axis.digit_count == 3) {
      rows == 4 ? horizontal_lanes_avx512<4, 3>(axis, src, dst)
                : horizontal_lanes_avx512<1, 3>(axis, src, dst);
    } else {
      rows == 4 ? horizontal_lanes_avx512<4, 2>(axis, src, dst)
                : horizontal_lanes_avx512<1, 2>(axis, src, dst);
    }
    return true;
  }
  if (axis.digit_count == 3) {
    rows == 4 ? horizontal_digits_avx512<4, 3>(axis, src, dst)
              : horizontal_digits_avx512<1, 3>(axis, src, dst);
    return true;
  }
  if (axis.digit_count == 2) {
    rows == 4 ? horizontal_digits_avx512<4, 2>(axis, src, dst)
              : horizontal_digits_avx512<1, 2>(axis, src, dst);
    return true;
  }
  return false;
}

// The vertical pass with the same digits: the samples of four taps (four source rows) are
// interleaved into the bytes of each 32-bit lane, so one byte multiply-add covers four taps of
// 16 columns. Rows past an output's count are never read.
template <int DIGITS>
ZUNO_AVX512 void vertical_digits_avx512(const LanczosAxis& axis, int y0, int y1,
                                        const std::uint8_t* src, std::size_t src_stride,
                                        std::size_t row_bytes, std::uint8_t* dst,
                                        std::size_t dst_stride) {
  const std::size_t stride = static_cast<std::size_t>(axis.stride);
  const __m512i rounding = _mm512_set1_epi32(ROUNDING);
  const __m512i zero = _mm512_setzero_si512();
  for (int y = y0; y < y1; ++y) {
    const int n = axis.count[y];
    const std::int8_t* w0 = axis.digits.data() + static_cast<std::size_t>(3 * y + 3 - DIGITS) * stride;
    const std::uint8_t* base = src + static_cast<std::size_t>(axis.first[y]) * src_stride;
    std::uint8_t* out = dst + static_cast<std::size_t>(y) * dst_stride;
    for (std::size_t x = 0; x < row_bytes; x += 64) {
      const std::size_t left = row_bytes - x;
      const __mmask64 m = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
      __m512i acc[DIGITS][4];
#pragma GCC unroll 4
      for (int d = 0; d < DIGITS; ++d)
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) acc[d][q] = zero;
      for (int j = 0; j < n; j += 4) {
        __m512i r[4];
#pragma GCC unroll 4
        for (int t = 0; t < 4; ++t)
          r[t] = j + t < n ? _mm512_maskz_loadu_epi8(m, base + (j + t) * src_stride + x) : zero;
        const __m512i t0 = _mm512_unpacklo_epi8(r[0], r[1]), t1 = _mm512_unpackhi_epi8(r[0], r[1]);
        const __m512i t2 = _mm512_unpacklo_epi8(r[2], r[3]), t3 = _mm512_unpackhi_epi8(r[2], r[3]);
        const __m512i p[4] = {_mm512_unpacklo_epi16(t0, t2), _mm512_unpackhi_epi16(t0, t2),
                              _mm512_unpacklo_epi16(t1, t3), _mm512_unpackhi_epi16(t1, t3)};
#pragma GCC unroll 4
        for (int d = 0; d < DIGITS; ++d) {
          std::int32_t four;
          std::memcpy(&four, w0 + d * stride + j, 4);
          const __m512i w = _mm512_set1_epi32(four);
#pragma GCC unroll 4
          for (int q = 0; q < 4; ++q) acc[d][q] = _mm512_dpbusd_epi32(acc[d][q], p[q], w);
        }
      }
      __m512i v[4];
#pragma GCC unroll 4
      for (int q = 0; q < 4; ++q) {
        __m512i t = _mm512_add_epi32(acc[DIGITS - 1][q], rounding);
        t = _mm512_add_epi32(t, _mm512_slli_epi32(acc[DIGITS - 2][q], 8));
        if (DIGITS == 3) t = _mm512_add_epi32(t, _mm512_slli_epi32(acc[0][q], 16));
        v[q] = _mm512_srai_epi32(t, PRECISION_BITS);
      }
      // The packs undo the interleaving lane by lane and clamp to 0 .. 255.
      const __m512i bytes = _mm512_packus_epi16(_mm512_packus_epi32(v[0], v[1]),
                                                _mm512_packus_epi32(v[2], v[3]));
      _mm512_mask_storeu_epi8(out + x, m, bytes);
    }
  }
}

#pragma GCC diagnostic pop

__attribute__((target("avx2"))) void vertical_avx2(const LanczosAxis& axis, int y0, int y1,
                                                   const std::uint8_t* src, std::size_t src_stride,
                                                   std::size_t row_bytes, std::uint8_t* dst,
                                                   std::size_t dst_stride) {
  const std::size_t vec_end = row_bytes & ~static_cast<std::size_t>(15);
  const __m256i rounding = _mm256_set1_epi32(ROUNDING);
  for (int y = y0; y < y1; ++y) {
    const std::int32_t* k = axis.weights.data() + static_cast<std::size_t>(y) * axis.stride;
    const int n = axis.count[y];
    const std::uint8_t* base = src + static_cast<std::size_t>(axis.first[y]) * src_stride;
    std::uint8_t* out = dst + static_cast<std::size_t>(y) * dst_stride;
    for (std::size_t x = 0; x < vec_end; x += 16) {
      __m256i a0 = rounding;
      __m256i a1 = rounding;
      const std::uint8_t* p = base + x;
      for (int j = 0; j < n; ++j, p += src_stride) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m256i w = _mm256_set1_epi32(k[j]);
        a0 = _mm256_add_epi32(a0, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(bytes), w));
        a1 = _mm256_add_epi32(
            a1, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8)), w));
      }
      a0 = _mm256_srai_epi32(a0, PRECISION_BITS);
      a1 = _mm256_srai_epi32(a1, PRECISION_BITS);
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a0, a1), 0xD8);
      const __m128i result =
          _mm_packus_epi16(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), result);
    }
    for (std::size_t x = vec_end; x < row_bytes; ++x) {
      std::int32_t sum = ROUNDING;
      for (int j = 0; j < n; ++j) sum += base[j * src_stride + x] * k[j];
      out[x] = clip8(sum);
    }
  }
}
#endif

int channels_of(const Image& image) {
  switch (image.mode) {
    case PixelMode::L:
      return 1;
    case PixelMode::LA:
      return 2;
    case PixelMode::RGB:
      return 3;
    case PixelMode::RGBA:
    case PixelMode::CMYK:
      return 4;
    default:
      break;
  }
  throw core::Error(core::ErrorKind::invalid_input, "image mode cannot be resampled");
}

// Horizontal pass of rows [row_begin, row_end) of an interleaved image into `out` (rows of
// axis.out_size pixels, starting at out row 0).
void horizontal_pass(const Image& src, int channels, const LanczosAxis& axis, int row_begin,
                     int row_end, std::uint8_t* out) {
  const std::size_t out_row = static_cast<std::size_t>(axis.out_size) * channels;
  const std::size_t plane_len = static_cast<std::size_t>(src.width) + LANCZOS_ROW_PADDING;
  const std::size_t out_len = static_cast<std::size_t>(axis.out_size);
  // Rows go four at a time through the kernel, one plane per channel, padded for vector loads.
  std::vector<std::uint8_t> planes(plane_len * channels * 4, 0);
  std::vector<std::uint8_t> out_planes(out_len * channels * 4);
  for (int y0 = row_begin; y0 < row_end; y0 += 4) {
    const int n = std::min(4, row_end - y0);
    for (int r = 0; r < n; ++r) {
      const std::uint8_t* row = src.row(y0 + r);
      if (channels == 1) {
        std::memcpy(planes.data() + plane_len * r, row, static_cast<std::size_t>(src.width));
        continue;
      }
      if (channels == 3) {
        split_rgb_row(row, src.width, planes.data() + plane_len * r,
                      planes.data() + plane_len * (4 + r), planes.data() + plane_len * (8 + r),
                      nullptr);
        continue;
      }
      for (int c = 0; c < channels; ++c) {
        std::uint8_t* plane = planes.data() + plane_len * (static_cast<std::size_t>(c) * 4 + r);
        for (int x = 0; x < src.width; ++x) plane[x] = row[x * channels + c];
      }
    }
    for (int c = 0; c < channels; ++c) {
      const std::uint8_t* in[4];
      std::uint8_t* dst[4];
      for (int r = 0; r < 4; ++r) {
        in[r] = planes.data() + plane_len * (static_cast<std::size_t>(c) * 4 + r);
        dst[r] = out_planes.data() + out_len * (static_cast<std::size_t>(c) * 4 + r);
      }
      if (n == 4) {
        lanczos_horizontal_rows4(axis, in, dst);
      } else {
        for (int r = 0; r < n; ++r) lanczos_horizontal_row(axis, in[r], dst[r]);
      }
    }
    for (int r = 0; r < n; ++r) {
      std::uint8_t* dst = out + static_cast<std::size_t>(y0 + r - row_begin) * out_row;
      for (int c = 0; c < channels; ++c) {
        const std::uint8_t* plane =
            out_planes.data() + out_len * (static_cast<std::size_t>(c) * 4 + r);
        for (std::size_t x = 0; x < out_len; ++x) dst[x * channels + c] = plane[x];
      }
    }
  }
}

void add_row_scalar(const std::uint8_t* row, std::size_t n, std::uint16_t* acc) {
  for (std::size_t i = 0; i < n; ++i) acc[i] = static_cast<std::uint16_t>(acc[i] + row[i]);
}

#ifdef ZUNO_HAVE_X86
__attribute__((target("avx2"))) void add_row_avx2(const std::uint8_t* row, std::size_t n,
                                                  std::uint16_t* acc) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i v =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)));
    __m256i* a = reinterpret_cast<__m256i*>(acc + i);
    _mm256_storeu_si256(a, _mm256_add_epi16(_mm256_loadu_si256(a), v));
  }
  add_row_scalar(row + i, n - i, acc + i);
}
#endif

void add_to_sums(const std::uint8_t* row, std::size_t n, std::uint16_t* acc) {
#ifdef ZUNO_HAVE_X86
  if (simd_now()) {
    add_row_avx2(row, n, acc);
    return;
  }
#endif
  add_row_scalar(row, n, acc);
}

// Division by a block's area as a multiply and a shift: with l = ceil(log2 area) and
// m = ceil(2^(32 + l) / area), (n * m) >> (32 + l) is n / area for every n below 2^31, which
// holds a block's rounded sum while the area is below 2^23 (bigger areas divide plainly).
struct AreaDivider {
  explicit AreaDivider(std::uint32_t area) : area(area) {
    if (area >= (1u << 23)) return;
    int l = 0;
    while ((std::uint64_t{1} << l) < area) ++l;
    shift = 32 + l;
    magic = ((std::uint64_t{1} << shift) + area - 1) / area;
  }
  std::uint32_t rounded_quotient(std::uint32_t sum) const {
    const std::uint32_t n = sum + area / 2;
    if (magic == 0) return n / area;
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(n) * magic) >> shift);
  }
  std::uint32_t area;
  std::uint64_t magic = 0;
  int shift = 0;
};

// Block averages of one block row, `CHANNELS` interleaved samples a pixel.
template <int CHANNELS>
void box_row_of(const std::uint16_t* acc, int src_width, int fx, const AreaDivider& whole,
                const AreaDivider& last, std::uint8_t* dst) {
  const int out_w = (src_width + fx - 1) / fx;
  for (int ox = 0; ox < out_w; ++ox) {
    const int n = std::min(fx, src_width - ox * fx);
    const AreaDivider& divider = ox + 1 == out_w ? last : whole;
    std::uint32_t sums[CHANNELS] = {};
    const std::uint16_t* a = acc + static_cast<std::size_t>(ox) * fx * CHANNELS;
    for (int x = 0; x < n; ++x, a += CHANNELS)
      for (int c = 0; c < CHANNELS; ++c) sums[c] += a[c];
    for (int c = 0; c < CHANNELS; ++c)
      dst[ox * CHANNELS + c] = static_cast<std::uint8_t>(divider.rounded_quotient(sums[c]));
  }
}

// The whole blocks of a row for a factor known when compiling (the common small ones), the last
// block through box_row_of.
template <int CHANNELS, int FX>
void box_row_fixed(const std::uint16_t* acc, int src_width, const AreaDivider& whole,
                   const AreaDivider& last, std::uint8_t* dst) {
  const int out_w = (src_width + FX - 1) / FX;
  const int full = out_w - 1;  // the last block may be narrower
  for (int ox = 0; ox < full; ++ox) {
    const std::uint16_t* a = acc + static_cast<std::size_t>(ox) * FX * CHANNELS;
    for (int c = 0; c < CHANNELS; ++c) {
      std::uint32_t sum = 0;
      for (int x = 0; x < FX; ++x) sum += a[x * CHANNELS + c];
      dst[ox * CHANNELS + c] = static_cast<std::uint8_t>(whole.rounded_quotient(sum));
    }
  }
  const int x0 = full * FX;
  box_row_of<CHANNELS>(acc + static_cast<std::size_t>(x0) * CHANNELS, src_width - x0, FX, last,
                       last, dst + static_cast<std::size_t>(full) * CHANNELS);
}

#ifdef ZUNO_HAVE_X86
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The whole blocks of an RGB block row, a few pixels at a time: the fx columns of each block
// are added lane by lane (sums of columns 3 samples apart), one permutation keeps the first
// column of every block, and the division is one in single precision, which is exact here:
// the rounded sum is below 2^24 and a quotient that is not whole lies at least 1/area from the
// next whole number, more than half a unit in the last place of any value up to 256 while the
// area is below 2^16. Returns the number of blocks done; the rest go the plain way.
ZUNO_AVX512 int box_row_rgb_avx512(const std::uint16_t* acc, int src_width, int fx, int area,
                                   std::uint8_t* dst) {
  // Blocks a step: their samples lie in 32 lanes, their averages in 16.
  const int pixels = std::min(5, 29 / (3 * fx) + 1);
  const int per_step = 3 * pixels;
  const int full = (src_width + fx - 1) / fx - 1;  // the last block may be narrower
  const std::size_t len = static_cast<std::size_t>(src_width) * 3;
  alignas(64) std::int32_t keep[16] = {};
  for (int e = 0; e < per_step; ++e) keep[e] = 3 * fx * (e / 3) + e % 3;
  const __m512i index = _mm512_load_si512(keep);
  const __m512i half = _mm512_set1_epi32(area / 2);
  const __m512 divisor = _mm512_set1_ps(static_cast<float>(area));
  const __mmask16 out_mask = static_cast<__mmask16>((1u << per_step) - 1);
  int done = 0;
  for (; done + pixels <= full; done += pixels) {
    const std::size_t base = static_cast<std::size_t>(done) * 3 * fx;
    if (base + 32 + 3 * static_cast<std::size_t>(fx - 1) > len) break;
    __m512i lo = _mm512_setzero_si512(), hi = lo;
    for (int x = 0; x < fx; ++x) {
      const std::uint16_t* a = acc + base + 3 * x;
      lo = _mm512_add_epi32(lo, _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a))));
      hi = _mm512_add_epi32(hi, _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 16))));
    }
    const __m512i sums = _mm512_add_epi32(_mm512_permutex2var_epi32(lo, index, hi), half);
    const __m512i q = _mm512_cvttps_epi32(_mm512_div_ps(_mm512_cvtepi32_ps(sums), divisor));
    _mm_mask_storeu_epi8(dst + 3 * done, out_mask, _mm512_cvtepi32_epi8(q));
  }
  return done;
}
#pragma GCC diagnostic pop
#endif

// One output row of block averages from the column sums of `rows` source rows (partial blocks
// at the edges average what they cover).
void box_row(const std::uint16_t* acc, int src_width, int channels, int fx, int rows,
             std::uint8_t* dst) {
  const int out_w = (src_width + fx - 1) / fx;
  // Only the last block of a row can be narrower. A sum of up to 257 rows of fx samples of 255
  // is the same 32-bit value whichever order it is added in.
  const AreaDivider whole(static_cast<std::uint32_t>(fx * rows));
  const AreaDivider last(static_cast<std::uint32_t>((src_width - (out_w - 1) * fx) * rows));
#ifdef ZUNO_HAVE_X86
  if (channels == 3 && fx * rows < 65536 && kernels_now() == LanczosKernels::avx512) {
    const int done = box_row_rgb_avx512(acc, src_width, fx, fx * rows, dst);
    const int x0 = done * fx;
    acc += static_cast<std::size_t>(x0) * 3;
    dst += static_cast<std::size_t>(done) * 3;
    src_width -= x0;
    if (src_width <= 0) return;
  }
#endif
  if (channels == 3 && fx >= 2 && fx <= 4) {
    switch (fx) {
      case 2: box_row_fixed<3, 2>(acc, src_width, whole, last, dst); return;
      case 3: box_row_fixed<3, 3>(acc, src_width, whole, last, dst); return;
      default: box_row_fixed<3, 4>(acc, src_width, whole, last, dst); return;
    }
  }
  switch (channels) {
    case 1: box_row_of<1>(acc, src_width, fx, whole, last, dst); return;
    case 2: box_row_of<2>(acc, src_width, fx, whole, last, dst); return;
    case 3: box_row_of<3>(acc, src_width, fx, whole, last, dst); return;
    default: box_row_of<4>(acc, src_width, fx, whole, last, dst); return;
  }
}

// Averages of fx × fy blocks. Column sums are kept in 16 bits, which holds up to 257 rows of 255.
Image box_reduce(const Image& src, int channels, int fx, int fy) {
  const int out_w = (src.width + fx - 1) / fx;
  const int out_h = (src.height + fy - 1) / fy;
  Image out = make_image(out_w, out_h, src.mode);
  const std::size_t in_row = src.row_bytes();
  std::vector<std::uint16_t> acc(in_row);
  for (int oy = 0; oy < out_h; ++oy) {
    const int y0 = oy * fy;
    const int y1 = std::min(src.height, y0 + fy);
    std::fill(acc.begin(), acc.end(), std::uint16_t{0});
    for (int y = y0; y < y1; ++y) add_to_sums(src.row(y), in_row, acc.data());
    box_row(acc.data(), src.width, channels, fx, y1 - y0, out.row(oy));
  }
  return out;
}

// Signed base-256 digits of every weight (LanczosAxis::digits). The digits of taps past an
// output's count are 0, as its weights are.
void split_into_digits(LanczosAxis& axis) {
  const std::size_t stride = static_cast<std::size_t>(axis.stride);
  std::vector<std::int8_t> digits(axis.weights.size() * 3, 0);
  bool any_high = false;
  for (int i = 0; i < axis.out_size; ++i) {
    const std::int32_t* k = axis.weights.data() + static_cast<std::size_t>(i) * stride;
    std::int8_t* a = digits.data() + static_cast<std::size_t>(3 * i) * stride;
    for (std::size_t j = 0; j < stride; ++j) {
      const std::int32_t c = ((k[j] + 128) & 255) - 128;
      const std::int32_t rest = (k[j] - c) / 256;
      const std::int32_t b = ((rest + 128) & 255) - 128;
      const std::int32_t high = (rest - b) / 256;
      if (high < -128 || high > 127) return;  // digit_count stays 0
      a[j] = static_cast<std::int8_t>(high);
      a[stride + j] = static_cast<std::int8_t>(b);
      a[2 * stride + j] = static_cast<std::int8_t>(c);
      any_high = any_high || high != 0;
    }
  }
  axis.digit_count = any_high ? 3 : 2;
  axis.digits = std::move(digits);
}

// LanczosAxis::lanes, when every group's inputs fit the window.
void lay_out_lanes(LanczosAxis& axis) {
  if (axis.digit_count == 0) return;
  const int out = axis.out_size;
  const int most = *std::max_element(axis.count.begin(), axis.count.end());
  const int steps = std::max(1, (most + 3) / 4);
  const int groups = (out + LANE_OUTPUTS - 1) / LANE_OUTPUTS;
  std::vector<int> base(static_cast<std::size_t>(groups));
  for (int g = 0; g < groups; ++g) {
    base[g] = axis.first[g * LANE_OUTPUTS];
    for (int k = 0; k < LANE_OUTPUTS && g * LANE_OUTPUTS + k < out; ++k) {
      const int o = g * LANE_OUTPUTS + k;
      if (axis.first[o] < base[g] || axis.first[o] - base[g] + 4 * steps > LANE_WINDOW) return;
    }
  }
  const std::size_t stride = static_cast<std::size_t>(axis.stride);
  std::vector<std::int8_t> lanes(static_cast<std::size_t>(groups) * steps * 256, 0);
  for (int g = 0; g < groups; ++g) {
    for (int s = 0; s < steps; ++s) {
      std::int8_t* step = lanes.data() + (static_cast<std::size_t>(g) * steps + s) * 256;
      for (int k = 0; k < LANE_OUTPUTS; ++k) {
        const int o = g * LANE_OUTPUTS + k;
        for (int m = 0; m < 4; ++m) {
          const int tap = 4 * s + m;
          const int lane_byte = 4 * k + m;
          if (o >= out) continue;  // index 0, weight 0
          step[lane_byte] = static_cast<std::int8_t>(axis.first[o] - base[g] + tap);
          if (tap >= axis.count[o]) continue;
          const std::int8_t* digits = axis.digits.data() + static_cast<std::size_t>(3 * o) * stride;
          for (int d = 0; d < 3; ++d) step[64 * (1 + d) + lane_byte] = digits[d * stride + tap];
        }
      }
    }
  }
  axis.lane_steps = steps;
  axis.lane_base = std::move(base);
  axis.lanes = std::move(lanes);
}

}  // namespace

LanczosAxis lanczos_axis(int in_size, int out_size) {
  if (in_size < 1 || out_size < 1) {
    throw core::Error(core::ErrorKind::invalid_input, "resample size must be at least 1");
  }
  LanczosAxis axis;
  axis.in_size = in_size;
  axis.out_size = out_size;
  const double scale = static_cast<double>(in_size) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = 3.0 * filterscale;
  const double ss = 1.0 / filterscale;
  const int max_taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  axis.stride = std::max(16, (max_taps + 15) & ~15);
  axis.first.resize(out_size);
  axis.count.resize(out_size);
  const std::size_t total = static_cast<std::size_t>(out_size) * axis.stride;
  axis.weights.assign(total, 0);
  axis.high.assign(total, 0);
  axis.low.assign(total, 0);
  std::vector<double> w(static_cast<std::size_t>(axis.stride) + 4);
  for (int i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    const int n = std::clamp(xmax - xmin, 0, max_taps);
    std::int32_t* k = axis.weights.data() + static_cast<std::size_t>(i) * axis.stride;
#ifdef ZUNO_HAVE_X86
    if (BEST_KERNELS != LanczosKernels::scalar) {
      lanczos_close_row_avx2(w.data(), n, xmin, center, ss);
    } else {
      lanczos_close_row_plain(w.data(), n, xmin, center, ss);
    }
#else
    lanczos_close_row_plain(w.data(), n, xmin, center, ss);
#endif
    // A thousand times the bound of the series and of the math library's sine together.
    if (!close_weights_allowed.load(std::memory_order_relaxed) ||
        !weights_if_certain(w.data(), n, 1e-12, k)) {
      double sum = 0.0;
      for (int j = 0; j < n; ++j) {
        w[j] = lanczos((j + xmin - center + 0.5) * ss);
        sum += w[j];
      }
      for (int j = 0; j < n; ++j) k[j] = fixed_weight(sum != 0.0 ? w[j] / sum : w[j]);
    }
    for (int j = 0; j < n; ++j) {
      axis.high[static_cast<std::size_t>(i) * axis.stride + j] =
          static_cast<std::int16_t>(k[j] >> 15);
      axis.low[static_cast<std::size_t>(i) * axis.stride + j] =
          static_cast<std::int16_t>(k[j] & 0x7FFF);
    }
    axis.first[i] = xmin;
    axis.count[i] = n;
  }
  axis.narrow_fits = std::all_of(axis.weights.begin(), axis.weights.end(),
                                 [](std::int32_t k) { return k >= -32768 && k <= 32767; });
  if (axis.narrow_fits) axis.narrow.assign(axis.weights.begin(), axis.weights.end());
  split_into_digits(axis);
  lay_out_lanes(axis);
  return axis;
}

void lanczos_horizontal_row(const LanczosAxis& axis, const std::uint8_t* src, std::uint8_t* dst) {
#ifdef ZUNO_HAVE_X86
  if (kernels_now() == LanczosKernels::avx512 && horizontal_avx512(axis, 1, &src, &dst)) return;
  if (simd_now()) {
    horizontal_row_avx2(axis, src, dst);
    return;
  }
#endif
  horizontal_row_scalar(axis, src, dst);
}

void lanczos_horizontal_rows4(const LanczosAxis& axis, const std::uint8_t* const src[4],
                              std::uint8_t* const dst[4]) {
#ifdef ZUNO_HAVE_X86
  if (kernels_now() == LanczosKernels::avx512 && horizontal_avx512(axis, 4, src, dst)) return;
  if (simd_now()) {
    horizontal_rows4_avx2(axis, src, dst);
    return;
  }
#endif
  for (int r = 0; r < 4; ++r) horizontal_row_scalar(axis, src[r], dst[r]);
}

void lanczos_vertical(const LanczosAxis& axis, const std::uint8_t* src, std::size_t src_stride,
                      std::size_t row_bytes, std::uint8_t* dst, std::size_t dst_stride) {
  lanczos_vertical_rows(axis, 0, axis.out_size, src, src_stride, row_bytes, dst, dst_stride);
}

void lanczos_vertical_rows(const LanczosAxis& axis, int out_begin, int out_end,
                           const std::uint8_t* src, std::size_t src_stride, std::size_t row_bytes,
                           std::uint8_t* dst, std::size_t dst_stride) {
  out_begin = std::max(out_begin, 0);
  out_end = std::min(out_end, axis.out_size);
  if (out_begin >= out_end) return;
#ifdef ZUNO_HAVE_X86
  if (kernels_now() == LanczosKernels::avx512 && axis.digit_count == 3) {
    vertical_digits_avx512<3>(axis, out_begin, out_end, src, src_stride, row_bytes, dst, dst_stride);
    return;
  }
  if (kernels_now() == LanczosKernels::avx512 && axis.digit_count == 2) {
    vertical_digits_avx512<2>(axis, out_begin, out_end, src, src_stride, row_bytes, dst, dst_stride);
    return;
  }
  if (simd_now()) {
    vertical_avx2(axis, out_begin, out_end, src, src_stride, row_bytes, dst, dst_stride);
    return;
  }
#endif
  vertical_scalar(axis, out_begin, out_end, src, src_stride, row_bytes, dst, dst_stride);
}

Image resize_lanczos(const Image& src, int width, int height) {
  const int channels = channels_of(src);
  if (width < 1 || height < 1 || src.empty()) {
    throw core::Error(core::ErrorKind::invalid_input, "resample size must be at least 1");
  }
  if (width == src.width && height == src.height) return src;
  const bool need_h = width != src.width;
  const bool need_v = height != src.height;
  LanczosAxis vertical;
  int row_begin = 0;
  int row_end = src.height;
  if (need_v) {
    vertical = lanczos_axis(src.height, height);
    row_begin = vertical.first.front();
    row_end = vertical.first.back() + vertical.count.back();
  }
  if (!need_h) {
    Image out = make_image(width, height, src.mode);
    lanczos_vertical(vertical, src.data.data(), src.row_bytes(), src.row_bytes(), out.data.data(),
                     out.row_bytes());
    return out;
  }
  const LanczosAxis horizontal = lanczos_axis(src.width, width);
  if (!need_v) {
    Image out = make_image(width, height, src.mode);
    horizontal_pass(src, channels, horizontal, 0, src.height, out.data.data());
    return out;
  }
  Image temp = make_image(width, row_end - row_begin, src.mode);
  horizontal_pass(src, channels, horizontal, row_begin, row_end, temp.data.data());
  for (int& f : vertical.first) f -= row_begin;
  Image out = make_image(width, height, src.mode);
  lanczos_vertical(vertical, temp.data.data(), temp.row_bytes(), temp.row_bytes(), out.data.data(),
                   out.row_bytes());
  return out;
}

std::pair<int, int> thumbnail_box_factors(int src_width, int src_height, int width, int height) {
  return {std::max(1, src_width / (width * 2)), std::clamp(src_height / (height * 2), 1, 257)};
}

namespace {

// The channels of a streamed resize, once its sizes are checked.
int streamed_channels(PixelMode mode, int src_width, int src_height, int width, int height) {
  if (width < 1 || height < 1 || src_width < 1 || src_height < 1) {
    throw core::Error(core::ErrorKind::invalid_input, "resample size must be at least 1");
  }
  Image probe;
  probe.mode = mode;
  return channels_of(probe);
}

}  // namespace

Image resize_thumbnail(const Image& src, int width, int height) {
  const int channels = channels_of(src);
  if (width < 1 || height < 1 || src.empty()) {
    throw core::Error(core::ErrorKind::invalid_input, "resample size must be at least 1");
  }
  const auto [fx, fy] = thumbnail_box_factors(src.width, src.height, width, height);
  if (fx == 1 && fy == 1) return resize_lanczos(src, width, height);
  return resize_lanczos(box_reduce(src, channels, fx, fy), width, height);
}

StreamingResize::StreamingResize(int src_width, int src_height, PixelMode mode, int width,
                                 int height)
    : src_width_(src_width), src_height_(src_height), width_(width), height_(height) {
  channels_ = streamed_channels(mode, src_width, src_height, width, height);
  need_h_ = width != src_width;
  need_v_ = height != src_height;
  row_end_ = src_height;
  if (need_v_) {
    vertical_ = lanczos_axis(src_height, height);
    row_begin_ = vertical_.first.front();
    row_end_ = vertical_.first.back() + vertical_.count.back();
  }
  if (need_h_) horizontal_ = lanczos_axis(src_width, width);
  kept_ = make_image(width, row_end_ - row_begin_, mode);
  if (need_v_) {
    for (int& f : vertical_.first) f -= row_begin_;
    out_ = make_image(width, height, mode);
  }
}

void StreamingResize::add_rows(const Image& strip) {
  if (strip.width != src_width_ || strip.mode != kept_.mode ||
      rows_seen_ + strip.height > src_height_) {
    throw core::Error(core::ErrorKind::invalid_input, "rows do not fit the picture");
  }
  const int y0 = rows_seen_;
  rows_seen_ += strip.height;
  const int from = std::max(y0, row_begin_);
  const int to = std::min(rows_seen_, row_end_);
  if (from >= to) return;
  std::uint8_t* out = kept_.row(from - row_begin_);
  if (!need_h_) {
    std::memcpy(out, strip.row(from - y0), strip.row_bytes() * static_cast<std::size_t>(to - from));
  } else {
    horizontal_pass(strip, channels_, horizontal_, from - y0, to - y0, out);
  }
  if (!need_v_) return;
  // Output rows whose inputs are all here: the inputs of one end no further down than those of
  // the next, so they are the next ones in order.
  const int ready = to - row_begin_;
  int end = out_done_;
  while (end < height_ && vertical_.first[end] + vertical_.count[end] <= ready) ++end;
  lanczos_vertical_rows(vertical_, out_done_, end, kept_.data.data(), kept_.row_bytes(),
                        kept_.row_bytes(), out_.data.data(), out_.row_bytes());
  out_done_ = end;
}

Image StreamingResize::finish() {
  if (rows_seen_ != src_height_) {
    throw core::Error(core::ErrorKind::invalid_input, "the picture has rows still to come");
  }
  if (!need_v_) return std::move(kept_);
  lanczos_vertical_rows(vertical_, out_done_, height_, kept_.data.data(), kept_.row_bytes(),
                        kept_.row_bytes(), out_.data.data(), out_.row_bytes());
  out_done_ = height_;
  return std::move(out_);
}

StreamingThumbnail::StreamingThumbnail(int src_width, int src_height, PixelMode mode, int width,
                                       int height)
    : width_(width), height_(height), src_width_(src_width), src_height_(src_height) {
  channels_ = streamed_channels(mode, src_width, src_height, width, height);
  std::tie(fx_, fy_) = thumbnail_box_factors(src_width, src_height, width, height);
  if (fx_ == 1 && fy_ == 1) {
    direct_ = std::make_unique<StreamingResize>(src_width, src_height, mode, width, height);
    return;
  }
  sums_.assign(static_cast<std::size_t>(src_width) * channels_, 0);
  reduced_ = make_image((src_width + fx_ - 1) / fx_, (src_height + fy_ - 1) / fy_, mode);
}

void StreamingThumbnail::add_rows(const Image& strip) {
  if (direct_) {
    direct_->add_rows(strip);
    return;
  }
  if (strip.width != src_width_ || strip.mode != reduced_.mode ||
      rows_seen_ + strip.height > src_height_) {
    throw core::Error(core::ErrorKind::invalid_input, "rows do not fit the picture");
  }
  for (int r = 0; r < strip.height; ++r) {
    const int y = rows_seen_++;
    add_to_sums(strip.row(r), sums_.size(), sums_.data());
    const int block_start = y / fy_ * fy_;
    if (y + 1 == std::min(src_height_, block_start + fy_)) {
      box_row(sums_.data(), src_width_, channels_, fx_, y + 1 - block_start,
              reduced_.row(y / fy_));
      std::fill(sums_.begin(), sums_.end(), std::uint16_t{0});
    }
  }
}

Image StreamingThumbnail::finish() {
  if (direct_) return direct_->finish();
  if (rows_seen_ != src_height_) {
    throw core::Error(core::ErrorKind::invalid_input, "the picture has rows still to come");
  }
  return resize_lanczos(reduced_, width_, height_);
}

LanczosKernels lanczos_kernels() { return kernels_now(); }

void set_lanczos_kernels(LanczosKernels kernels) {
  kernels_in_use.store(std::min(kernels, BEST_KERNELS));
}

bool lanczos_simd_enabled() { return simd_now(); }

void set_lanczos_close_weights_for_tests(bool allowed) { close_weights_allowed.store(allowed); }

void set_lanczos_simd_enabled(bool enabled) {
  set_lanczos_kernels(enabled ? BEST_KERNELS : LanczosKernels::scalar);
}

}  // namespace zuno::imaging
