// Orientation, transparency over white and the conversions to 8-bit RGB and greyscale.
#include "imaging/convert.hpp"

#include <algorithm>
#include <cstring>

#include "core/error.hpp"
#include "imaging/resample.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Turns pictures of the supported pixel modes into upright 8-bit RGB, and RGB into greyscale or
// separate planes. Work goes row by row: convert_row picks a branch by mode and writes three bytes
// per pixel, and both normalize_image and convert_rows_to_rgb rely on it, so whole pictures and
// strips agree. normalize_image converts first and turns afterwards. On x86 two row loops also
// have an AVX2 form, chosen at run time by lanczos_simd_enabled; it must give the same bytes as
// the scalar code, which also finishes the pixels left over.
#define ZUNO_HAVE_X86 1
#endif

namespace zuno::imaging {

namespace {

// Palette entry `index` as RGBA; indices past the stored entries read as the grey ramp that an
// unset palette slot holds in the reference library.
inline const std::uint8_t* palette_entry(const Image& image, unsigned index, std::uint8_t* ramp) {
  // Entries take four bytes, so a 64-byte palette holds indices 0 to 15; index 16 would need 68
  // bytes and reads as grey 16 with alpha 255. The result may point into `ramp`, so it is valid
  // only until the next call with the same buffer.
  if ((index + 1) * 4 <= image.palette.size()) return image.palette.data() + index * 4;
  ramp[0] = ramp[1] = ramp[2] = static_cast<std::uint8_t>(index);
  ramp[3] = 255;
  return ramp;
}

#ifdef ZUNO_HAVE_X86
// over_white for eight pixels at a time, with the same integer arithmetic: one multiply-add
// gives v*a + 255*(255-a), which is t without the common factor 128 and the rounding term.
// Stores write four bytes past the 24 of eight pixels, so the last ten pixels go the plain way.
__attribute__((target("avx2"))) int rgba_over_white_avx2(const std::uint8_t* in, int w,
                                                         std::uint8_t* out) {
  const __m256i byte = _mm256_set1_epi32(0xff);
  const __m256i hi255 = _mm256_set1_epi32(255 << 16);
  const __m256i rounding = _mm256_set1_epi32(0x80 << 7);
  // Within each 128-bit lane: the bytes 0-2, 4-6, 8-10, 12-14 of four 32-bit RGB0 pixels.
  const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                        0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int x = 0;
  // With w = 16 only one pass runs, since 8 + 10 > 16. It writes 28 of the row's 48 bytes, and the
  // returned 8 tells convert_row where to go on.
  for (; x + 10 <= w; x += 8) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * x));
    const __m256i a = _mm256_srli_epi32(px, 24);
    // Each 32-bit lane holds a in its low half and 255 - a in its high half, matching v and 255 in
    // the other factor. For v = 100 and a = 128 the sum is 12800 + 32385 = 45185, which ends as
    // 177. Alpha 0 comes out as 255 by the same arithmetic, so it needs no branch here as it does
    // in over_white.
    const __m256i weights = _mm256_or_si256(a, _mm256_slli_epi32(_mm256_sub_epi32(byte, a), 16));
    __m256i rgb = _mm256_setzero_si256();
    for (int c = 0; c < 3; ++c) {
      const __m256i v = _mm256_and_si256(_mm256_srli_epi32(px, 8 * c), byte);
      const __m256i s = _mm256_madd_epi16(_mm256_or_si256(v, hi255), weights);
      const __m256i t = _mm256_add_epi32(_mm256_slli_epi32(s, 7), rounding);
      const __m256i o =
          _mm256_srli_epi32(_mm256_add_epi32(_mm256_srli_epi32(t, 8), t), 15);
      rgb = _mm256_or_si256(rgb, _mm256_slli_epi32(o, 8 * c));
    }
    const __m256i packed = _mm256_shuffle_epi8(rgb, pack);
    // Each lane yields 12 colour bytes and 4 zeros. The second store starts at byte 12 and covers
    // the zeros of the first, so the order of the two stores matters.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x + 12),
                     _mm256_extracti128_si256(packed, 1));
  }
  return x;
}
#endif

void convert_row(const Image& image, int y, std::uint8_t* out) {
  const std::uint8_t* in = image.row(y);
  const int w = image.width;
  switch (image.mode) {
    case PixelMode::RGB:
      std::memcpy(out, in, static_cast<std::size_t>(w) * 3);
      return;
    case PixelMode::L:
      for (int x = 0; x < w; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
      return;
    case PixelMode::LA:
      for (int x = 0; x < w; ++x) {
        const std::uint8_t v = over_white(in[2 * x], in[2 * x + 1]);
        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = v;
      }
      return;
    case PixelMode::RGBA: {
      int x = 0;
#ifdef ZUNO_HAVE_X86
      // The vector pass returns the first pixel it did not write; without it x stays 0 and the
      // loop below does the whole row.
      if (lanczos_simd_enabled()) x = rgba_over_white_avx2(in, w, out);
#endif
      for (; x < w; ++x) {
        const std::uint8_t* p = in + 4 * x;
        out[3 * x] = over_white(p[0], p[3]);
        out[3 * x + 1] = over_white(p[1], p[3]);
        out[3 * x + 2] = over_white(p[2], p[3]);
      }
      return;
    }
    case PixelMode::CMYK:
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* p = in + 4 * x;
        // nk is the light that black leaves, and each ink takes its share of it, with a rounded
        // division by 255. Ink 128 with black 55 gives nk = 200, a share of 100 and the output
        // 100; ink 255 takes all 200 and gives 0.
        const int nk = 255 - p[3];
        for (int c = 0; c < 3; ++c) {
          const int t = p[c] * nk + 128;
          out[3 * x + c] =
              static_cast<std::uint8_t>(std::clamp(nk - (((t >> 8) + t) >> 8), 0, 255));
        }
      }
      return;
    case PixelMode::P: {
      std::uint8_t ramp[4];
      // Without a transparent entry the colours are copied as stored and their alpha byte is
      // ignored.
      const bool alpha = image.palette_has_transparency;
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* e = palette_entry(image, in[x], ramp);
        if (alpha) {
          out[3 * x] = over_white(e[0], e[3]);
          out[3 * x + 1] = over_white(e[1], e[3]);
          out[3 * x + 2] = over_white(e[2], e[3]);
        } else {
          out[3 * x] = e[0];
          out[3 * x + 1] = e[1];
          out[3 * x + 2] = e[2];
        }
      }
      return;
    }
    case PixelMode::I16:
      for (int x = 0; x < w; ++x) {
        // memcpy avoids an unaligned 16-bit read. Larger values saturate rather than scale: 200
        // stays 200, while 256 and 65535 both give 255.
        std::uint16_t v;
        std::memcpy(&v, in + 2 * x, 2);
        const std::uint8_t g = static_cast<std::uint8_t>(v > 255 ? 255 : v);
        out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = g;
      }
      return;
  }
}

void split_rgb_scalar(const std::uint8_t* rgb, int count, std::uint8_t* r, std::uint8_t* g,
                      std::uint8_t* b, std::uint8_t* grey) {
  for (int x = 0; x < count; ++x) {
    r[x] = rgb[3 * x];
    g[x] = rgb[3 * x + 1];
    b[x] = rgb[3 * x + 2];
  }
  if (grey) rgb_row_to_grey(rgb, grey, count);
}

#ifdef ZUNO_HAVE_X86
__attribute__((target("avx2"))) void split_rgb_avx2(const std::uint8_t* rgb, int count,
                                                    std::uint8_t* r, std::uint8_t* g,
                                                    std::uint8_t* b, std::uint8_t* grey) {
  // Sixteen pixels fill 48 bytes, read as three vectors. Red sits at bytes 0, 3 to 15 of the first
  // (six values), 2 to 14 of the second (five) and 1 to 13 of the third (five). A mask byte of -1
  // yields zero, so the three partial results can be joined with OR. Green and blue work the same
  // way with other offsets.
  const __m128i ra = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i rb = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
  const __m128i rc = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
  const __m128i ga = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i gb = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
  const __m128i gc = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
  const __m128i ba = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i bb = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1);
  const __m128i bc = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
  // 38470 does not fit a signed 16-bit weight, so green is weighted twice by 19235.
  const __m256i w_rg = _mm256_set1_epi32((19235 << 16) | 19595);
  // The two green halves add up to 38470, and all the weights together to 65536, so white stays
  // 255 after the shift by 16.
  const __m256i w_gb = _mm256_set1_epi32((7471 << 16) | 19235);
  const __m256i rounding = _mm256_set1_epi32(0x8000);
  int x = 0;
  for (; x + 16 <= count; x += 16) {
    const std::uint8_t* p = rgb + 3 * x;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i bv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i rv = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, ra), _mm_shuffle_epi8(bv, rb)),
                                    _mm_shuffle_epi8(c, rc));
    const __m128i gv = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, ga), _mm_shuffle_epi8(bv, gb)),
                                    _mm_shuffle_epi8(c, gc));
    const __m128i bl = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, ba), _mm_shuffle_epi8(bv, bb)),
                                    _mm_shuffle_epi8(c, bc));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r + x), rv);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(g + x), gv);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + x), bl);
    if (!grey) continue;
    const __m256i r16 = _mm256_cvtepu8_epi16(rv);
    const __m256i g16 = _mm256_cvtepu8_epi16(gv);
    const __m256i b16 = _mm256_cvtepu8_epi16(bl);
    // Unpacking works within each 128-bit lane: lo holds pixels 0-3 and 8-11, hi holds 4-7 and
    // 12-15. The pack of lo and hi is lane-wise too, which puts the words back in order 0 to 15.
    __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(r16, g16), w_rg),
                                  _mm256_madd_epi16(_mm256_unpacklo_epi16(g16, b16), w_gb));
    __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(r16, g16), w_rg),
                                  _mm256_madd_epi16(_mm256_unpackhi_epi16(g16, b16), w_gb));
    lo = _mm256_srli_epi32(_mm256_add_epi32(lo, rounding), 16);
    hi = _mm256_srli_epi32(_mm256_add_epi32(hi, rounding), 16);
    const __m256i words = _mm256_packus_epi32(lo, hi);
    // Packing a vector with itself doubles each lane's eight bytes; the permutation joins quarters
    // 0 and 2, which are pixels 0-7 and 8-15.
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(grey + x), _mm256_castsi256_si128(bytes));
  }
  // A null grey pointer must be passed on as null, not moved by x, because the scalar code tests
  // it.
  if (x < count) split_rgb_scalar(rgb + 3 * x, count - x, r + x, g + x, b + x, grey ? grey + x : nullptr);
}
#endif

}  // namespace

void split_rgb_row(const std::uint8_t* rgb, int count, std::uint8_t* r, std::uint8_t* g,
                   std::uint8_t* b, std::uint8_t* grey) {
#ifdef ZUNO_HAVE_X86
  if (lanczos_simd_enabled()) {
    split_rgb_avx2(rgb, count, r, g, b, grey);
    return;
  }
#endif
  split_rgb_scalar(rgb, count, r, g, b, grey);
}

bool is_normalized(const Image& image) {
  return image.mode == PixelMode::RGB && (image.orientation < 2 || image.orientation > 8);
}

Image apply_orientation(const Image& image) {
  const int o = image.orientation;
  if (o < 2 || o > 8) {
    Image copy = image;
    copy.orientation = 1;
    return copy;
  }
  const int w = image.width;
  const int h = image.height;
  // Orientations 5 to 8 exchange the sides: a 40 × 30 picture becomes 30 × 40.
  const bool swap = o >= 5;
  Image out = make_image(swap ? h : w, swap ? w : h, image.mode);
  out.palette = image.palette;
  out.palette_has_transparency = image.palette_has_transparency;
  const std::size_t bpp = static_cast<std::size_t>(bytes_per_pixel(image.mode));
  for (int oy = 0; oy < out.height; ++oy) {
    std::uint8_t* dst = out.row(oy);
    for (int ox = 0; ox < out.width; ++ox) {
      // The loop runs over the output and looks up the source of each pixel, so no output pixel is
      // missed. For orientation 6 with w = 40 and h = 30, output (0, 0) takes source (0, 29): the
      // bottom left corner moves to the top left, a quarter turn clockwise.
      int sx = ox;
      int sy = oy;
      switch (o) {
        case 2:
          sx = w - 1 - ox;
          sy = oy;
          break;
        case 3:
          sx = w - 1 - ox;
          sy = h - 1 - oy;
          break;
        case 4:
          sx = ox;
          sy = h - 1 - oy;
          break;
        case 5:
          sx = oy;
          sy = ox;
          break;
        case 6:
          sx = oy;
          sy = h - 1 - ox;
          break;
        case 7:
          sx = w - 1 - oy;
          sy = h - 1 - ox;
          break;
        case 8:
          sx = w - 1 - oy;
          sy = ox;
          break;
        default:
          break;
      }
      std::memcpy(dst + ox * bpp, image.row(sy) + sx * bpp, bpp);
    }
  }
  return out;
}

void convert_rows_to_rgb(const Image& image, Image& out) {
  out.width = image.width;
  out.height = image.height;
  out.mode = PixelMode::RGB;
  out.orientation = 1;
  const std::size_t bytes = static_cast<std::size_t>(image.width) * 3 * image.height;
  // The buffer only grows, so after a shorter strip data.size() may exceed the picture; users must
  // go by width and height.
  if (out.data.size() < bytes) out.data.resize(bytes);
  for (int y = 0; y < image.height; ++y) convert_row(image, y, out.row(y));
}

Image normalize_image(const Image& image) {
  Image rgb;
  if (image.mode == PixelMode::RGB) {
    rgb = image;
  } else {
    rgb = make_image(image.width, image.height, PixelMode::RGB);
    for (int y = 0; y < image.height; ++y) convert_row(image, y, rgb.row(y));
  }
  // A picture fresh from make_image does not yet know the source's orientation, and
  // apply_orientation reads it from its argument.
  rgb.orientation = image.orientation;
  if (rgb.orientation >= 2 && rgb.orientation <= 8) return apply_orientation(rgb);
  rgb.orientation = 1;
  return rgb;
}

void rgb_row_to_grey(const std::uint8_t* rgb, std::uint8_t* grey, int count) {
  for (int x = 0; x < count; ++x) {
    // Pure red gives 19595 * 255 + 32768 = 5029493, and the shift by 16 makes it 76. The largest
    // sum, for white, fits easily into 32 bits.
    const std::uint32_t v =
        19595u * rgb[3 * x] + 38470u * rgb[3 * x + 1] + 7471u * rgb[3 * x + 2] + 0x8000u;
    grey[x] = static_cast<std::uint8_t>(v >> 16);
  }
}

Image to_greyscale(const Image& rgb) {
  if (rgb.mode != PixelMode::RGB) {
    throw core::Error(core::ErrorKind::invalid_input, "greyscale needs an RGB image");
  }
  Image grey = make_image(rgb.width, rgb.height, PixelMode::L);
  for (int y = 0; y < rgb.height; ++y) rgb_row_to_grey(rgb.row(y), grey.row(y), rgb.width);
  return grey;
}

Image crop_image(const Image& image, int x, int y, int width, int height) {
  // The right and bottom edges are exclusive, so x = 30 with width 10 just fits a picture 40 wide.
  // Coordinates refer to the stored rows, before any orientation is applied.
  if (x < 0 || y < 0 || width < 0 || height < 0 || x + width > image.width ||
      y + height > image.height) {
    throw core::Error(core::ErrorKind::invalid_input, "crop rectangle outside the image");
  }
  Image out = make_image(width, height, image.mode);
  out.palette = image.palette;
  out.palette_has_transparency = image.palette_has_transparency;
  const std::size_t bpp = static_cast<std::size_t>(bytes_per_pixel(image.mode));
  for (int r = 0; r < height; ++r) {
    std::memcpy(out.row(r), image.row(y + r) + x * bpp, static_cast<std::size_t>(width) * bpp);
  }
  return out;
}

}  // namespace zuno::imaging
