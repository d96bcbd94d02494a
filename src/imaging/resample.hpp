// The Lanczos resampler (a = 3, 22-bit fixed point) that every fingerprint depends on, byte for
// byte, plus the building blocks that let one horizontal pass feed several resizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "imaging/image.hpp"

namespace zuno::imaging {

// Fixed-point weights of one axis, from `in_size` samples to `out_size` samples. Output i reads
// `count[i]` inputs from `first[i]` on with the weights `weights[i * stride ...]`; weights past
// `count[i]` up to `stride` are zero, so a reader may process whole blocks of `stride`.
struct LanczosAxis {
  int in_size = 0;
  int out_size = 0;
  int stride = 0;  // count rounded up to a multiple of 16 (at least 16)
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::int32_t> weights;
  // The same weights split as high * 2^15 + low (low in 0 .. 2^15-1) for 16-bit multiply-adds.
  std::vector<std::int16_t> high;
  std::vector<std::int16_t> low;
  // When every weight fits in 16 bits (strong reductions), the weights themselves, so that one
  // multiply-add covers 16 taps.
  bool narrow_fits = false;
  std::vector<std::int16_t> narrow;
  // The same weights as signed base-256 digits, a * 2^16 + b * 2^8 + c with each digit in
  // -128 .. 127, for byte multiply-adds straight on the 8-bit samples: output i's digits are
  // `digits[(3 * i + d) * stride ...]` for d = 0 (a), 1 (b), 2 (c). `digit_count` is 3, or 2 when
  // every a is 0 (strong reductions), or 0 when some weight has no such form (never for the
  // weights this resampler makes, kept as a guard).
  int digit_count = 0;
  std::vector<std::int8_t> digits;
  // Short kernels (mild reductions and enlargements) also come laid out for 16 outputs at a
  // time: the inputs of outputs 16 g .. 16 g + 15 all lie within the 128 samples from
  // `lane_base[g]`, and `lane_steps` steps of 4 taps cover every output's count. Per group and
  // step, 256 bytes: the 64 sample indices (relative to the base) of the 4 taps of each of the
  // 16 outputs, then the a, b and c digits of their weights. Empty when the inputs of 16
  // outputs are spread wider.
  int lane_steps = 0;
  std::vector<int> lane_base;
  std::vector<std::int8_t> lanes;
};

// Precomputes the weights for one axis. Sizes must be at least 1.
LanczosAxis lanczos_axis(int in_size, int out_size);
// Tests: every weight from the math library's sine (false), or from the faster filter where it
// is certain to give the same weight (true, the default).
void set_lanczos_close_weights_for_tests(bool allowed);

// Extra readable bytes that must follow the `in_size` samples of a row given to
// `lanczos_horizontal_row` (their values do not matter).
constexpr int LANCZOS_ROW_PADDING = 32;

// One row of one 8-bit plane through the horizontal pass: `src` holds axis.in_size samples plus
// LANCZOS_ROW_PADDING readable bytes; `dst` receives axis.out_size samples.
void lanczos_horizontal_row(const LanczosAxis& axis, const std::uint8_t* src, std::uint8_t* dst);

// Four rows at once (each as for lanczos_horizontal_row): the weights are read once for all four.
void lanczos_horizontal_rows4(const LanczosAxis& axis, const std::uint8_t* const src[4],
                              std::uint8_t* const dst[4]);

// The vertical pass over a block of `row_bytes` independent bytes per row: `src` holds
// axis.in_size rows `src_stride` apart; `dst` receives axis.out_size rows `dst_stride` apart.
void lanczos_vertical(const LanczosAxis& axis, const std::uint8_t* src, std::size_t src_stride,
                      std::size_t row_bytes, std::uint8_t* dst, std::size_t dst_stride);
// Only output rows [out_begin, out_end) of that pass (`dst` still points at output row 0): a
// pass can follow rows as they arrive.
void lanczos_vertical_rows(const LanczosAxis& axis, int out_begin, int out_end,
                           const std::uint8_t* src, std::size_t src_stride, std::size_t row_bytes,
                           std::uint8_t* dst, std::size_t dst_stride);

// Full resize of an L, LA, RGB or RGBA image (channels resampled independently; alpha is not
// premultiplied, so composite first). Width and height must be at least 1. A resize to the
// same size is a copy; an unchanged axis is not resampled.
Image resize_lanczos(const Image& src, int width, int height);

// Thumbnail-quality resize of the same modes: an integer box reduction while the picture is
// more than twice the target, then the exact Lanczos resize. Faster on big pictures; the bytes
// differ slightly from `resize_lanczos`, so never use it for fingerprints.
Image resize_thumbnail(const Image& src, int width, int height);

// resize_lanczos of a picture whose rows arrive top to bottom, a strip at a time: every row goes
// through the horizontal pass as it arrives and only the reduced rows the vertical pass reads
// are kept, so the whole picture is never held. The result is byte for byte resize_lanczos of
// the whole picture.
class StreamingResize {
 public:
  StreamingResize(int src_width, int src_height, PixelMode mode, int width, int height);
  // The next rows: `strip` has the announced width and mode and any number of rows.
  void add_rows(const Image& strip);
  // Once every row has arrived: the resized picture. Throws core::Error(invalid_input) before.
  Image finish();

 private:
  int src_width_ = 0, src_height_ = 0, width_ = 0, height_ = 0, channels_ = 0;
  bool need_h_ = false, need_v_ = false;
  int row_begin_ = 0, row_end_ = 0, rows_seen_ = 0;
  LanczosAxis horizontal_, vertical_;  // vertical_ counts from row_begin_
  Image kept_;  // rows [row_begin_, row_end_) after the horizontal pass
  Image out_;   // the vertical pass follows the rows down
  int out_done_ = 0;
};

// The integer box reduction resize_thumbnail applies first: (fx, fy), (1, 1) for none.
std::pair<int, int> thumbnail_box_factors(int src_width, int src_height, int width, int height);

// resize_thumbnail likewise: the box reduction runs as rows arrive, the exact resize at the end.
class StreamingThumbnail {
 public:
  StreamingThumbnail(int src_width, int src_height, PixelMode mode, int width, int height);
  void add_rows(const Image& strip);
  Image finish();

 private:
  int width_ = 0, height_ = 0, fx_ = 1, fy_ = 1, channels_ = 0, rows_seen_ = 0;
  int src_width_ = 0, src_height_ = 0;
  std::unique_ptr<StreamingResize> direct_;  // no box reduction needed
  std::vector<std::uint16_t> sums_;          // column sums of the rows of the current block
  Image reduced_;
};

// The kernel families, from the plain one up; each gives the same bytes.
enum class LanczosKernels { scalar, avx2, avx512 };
// The family in use: the best the processor has unless a test or benchmark chose another.
LanczosKernels lanczos_kernels();
// Tests and benchmarks: use this family, or the best available below it.
void set_lanczos_kernels(LanczosKernels kernels);
// Whether vectorised kernels are in use (AVX2 at least, and not disabled).
bool lanczos_simd_enabled();
// Tests and benchmarks: force the scalar kernels (false) or the best vectorised ones (true).
void set_lanczos_simd_enabled(bool enabled);

}  // namespace zuno::imaging
