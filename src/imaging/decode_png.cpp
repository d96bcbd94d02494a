// PNG through libpng's progressive reader, so that a file cut short yields exactly the rows its
// data hold: palette with tRNS, grey with alpha, 16-bit, interlaced; the default image of APNG.
// A whole, regular, non-interlaced file takes a faster road: libpng reads everything before the
// image data (so the header, palette and transparency are taken exactly as before), then ISA-L
// inflates the image data and the rows are unfiltered here. Anything irregular on that road (a
// chunk checksum, a cut stream, a bad filter, a small window) sends the file back to libpng's
// reader from the start, so damaged files decode exactly as they always did.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <png.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/spare_hands.hpp"
#include "imaging/decoders.hpp"
#include "imaging/exif.hpp"
#include "imaging/memory_budget.hpp"
#include "imaging/picture_stream.hpp"

namespace zuno::imaging {

namespace {

struct PngRun {
  char message[200] = {0};
  int width = 0, height = 0;
  int color_type = 0, bit_depth = 0, interlace = 0;
  PixelMode mode = PixelMode::RGB;
  std::vector<std::uint8_t> palette;
  bool has_transparency = false;
  Image image;
  MemoryReservation reservation;
  bool allocated = false;
  bool budget_failed = false;  // the budget or the pixel limit refused the picture
  core::ErrorKind budget_kind = core::ErrorKind::resource;
  std::string budget_message;
  bool streaming = false;  // rows go to a sink a strip at a time; the picture is never allocated
  std::size_t row_bytes = 0;
};

void error_jump(png_structp png, png_const_charp message) {
  auto* run = static_cast<PngRun*>(png_get_error_ptr(png));
  std::snprintf(run->message, sizeof run->message, "%s", message ? message : "error");
  png_longjmp(png, 1);
}

void warning_ignore(png_structp, png_const_charp) {}

// Inflates a compressed text chunk's payload; text beyond 1 MB is not read (as the reference
// library refuses it).
std::optional<std::string> inflate_text(const std::uint8_t* d, std::size_t n) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out;
  char buffer[16384];
  z.next_in = const_cast<Bytef*>(d);
  z.avail_in = static_cast<uInt>(n);
  int status = Z_OK;
  while (status == Z_OK && out.size() <= (1u << 20)) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END || out.size() > (1u << 20)) return std::nullopt;
  return out;
}

// The text of a tEXt, zTXt or iTXt chunk with the given keyword, or nothing.
std::optional<std::string> text_chunk(const char* kind, const std::uint8_t* d, std::size_t n,
                                      std::string_view keyword) {
  if (n < keyword.size() + 1 || std::memcmp(d, keyword.data(), keyword.size()) != 0 ||
      d[keyword.size()] != 0)
    return std::nullopt;
  const std::uint8_t* p = d + keyword.size() + 1;
  const std::uint8_t* end = d + n;
  if (std::memcmp(kind, "tEXt", 4) == 0) return std::string(p, end);
  if (std::memcmp(kind, "zTXt", 4) == 0) {
    if (p >= end) return std::nullopt;
    return inflate_text(p + 1, static_cast<std::size_t>(end - p - 1));
  }
  // iTXt: compression flag and method, then language and translated keyword.
  if (end - p < 2) return std::nullopt;
  const bool compressed = p[0] != 0;
  p += 2;
  for (int skip = 0; skip < 2; ++skip) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
    if (!p) return std::nullopt;
    ++p;
  }
  if (compressed) return inflate_text(p, static_cast<std::size_t>(end - p));
  return std::string(p, end);
}

// EXIF that ImageMagick keeps as hexadecimal text: three header lines, then the hex digits.
std::optional<long> raw_profile_orientation(const std::string& text) {
  std::size_t at = 0;
  for (int line = 0; line < 3 && at != std::string::npos; ++line) at = text.find('\n', at) + 1;
  if (at == 0 || at > text.size()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == ' ' || c == '\t' || c == '\r') continue;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return exif_orientation_tag(bytes.data(), bytes.size());
}

// The first `tiff:Orientation="d"` or `<tiff:Orientation>d` of an XMP packet.
std::optional<long> xmp_orientation(const std::string& xmp) {
  static const std::string_view key = "tiff:Orientation";
  for (std::size_t at = xmp.find(key); at != std::string::npos; at = xmp.find(key, at + 1)) {
    std::size_t v = at + key.size();
    if (xmp.compare(v, 2, "=\"") == 0) v += 2;
    else if (xmp.compare(v, 1, ">") == 0) v += 1;
    else continue;
    if (v < xmp.size() && xmp[v] >= '0' && xmp[v] <= '9') return xmp[v] - '0';
  }
  return std::nullopt;
}

// Orientation as the reference library finds it: the eXIf chunk, else EXIF kept as text by
// ImageMagick; when neither holds the tag, the XMP packet's tiff:Orientation. Chunks count
// wherever they lie (the progressive reader does not keep them).
int png_orientation(const std::uint8_t* d, std::size_t n) {
  std::optional<std::string> raw_profile, xmp;
  const std::uint8_t* exif = nullptr;
  std::size_t exif_size = 0;
  std::size_t pos = 8;
  while (pos + 12 <= n) {
    const std::uint32_t length = (static_cast<std::uint32_t>(d[pos]) << 24) | (d[pos + 1] << 16) |
                                 (d[pos + 2] << 8) | d[pos + 3];
    if (length > n - pos - 12) break;
    const char* kind = reinterpret_cast<const char*>(d + pos + 4);
    const std::uint8_t* body = d + pos + 8;
    if (std::memcmp(kind, "eXIf", 4) == 0) {
      exif = body;
      exif_size = length;
    } else if (std::memcmp(kind, "tEXt", 4) == 0 || std::memcmp(kind, "zTXt", 4) == 0 ||
               std::memcmp(kind, "iTXt", 4) == 0) {
      if (auto t = text_chunk(kind, body, length, "Raw profile type exif")) raw_profile = std::move(t);
      if (auto t = text_chunk(kind, body, length, "XML:com.adobe.xmp")) xmp = std::move(t);
    } else if (std::memcmp(kind, "IEND", 4) == 0) {
      break;
    }
    pos += 12 + static_cast<std::size_t>(length);
  }
  std::optional<long> tag;
  if (exif) tag = exif_orientation_tag(exif, exif_size);
  else if (raw_profile) tag = raw_profile_orientation(*raw_profile);
  if (!tag && xmp) tag = xmp_orientation(*xmp);
  return tag && *tag >= 1 && *tag <= 8 ? static_cast<int>(*tag) : 1;
}

void on_info(png_structp png, png_infop info) {
  auto& run = *static_cast<PngRun*>(png_get_progressive_ptr(png));
  png_uint_32 w = 0, h = 0;
  png_get_IHDR(png, info, &w, &h, &run.bit_depth, &run.color_type, &run.interlace, nullptr, nullptr);
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) png_error(png, "bad image size");
  run.width = static_cast<int>(w);
  run.height = static_cast<int>(h);
  switch (run.color_type) {
    case PNG_COLOR_TYPE_PALETTE: {
      run.mode = PixelMode::P;
      if (run.bit_depth < 8) png_set_packing(png);
      png_colorp plte = nullptr;
      int count = 0;
      png_get_PLTE(png, info, &plte, &count);
      png_bytep trns = nullptr;
      int trns_count = 0;
      if (png_get_valid(png, info, PNG_INFO_tRNS)) png_get_tRNS(png, info, &trns, &trns_count, nullptr);
      run.palette = grey_ramp_palette();
      for (int i = 0; i < count && i < 256; ++i) {
        run.palette[i * 4] = plte[i].red;
        run.palette[i * 4 + 1] = plte[i].green;
        run.palette[i * 4 + 2] = plte[i].blue;
      }
      for (int i = 0; i < trns_count && i < 256; ++i) {
        run.palette[i * 4 + 3] = trns[i];
        if (trns[i] != 255) run.has_transparency = true;
      }
      break;
    }
    case PNG_COLOR_TYPE_GRAY:
      // Grey and RGB with a tRNS colour stay opaque, as the reference decoder holds them.
      if (run.bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
      if (run.bit_depth == 16) {
        run.mode = PixelMode::I16;
        if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) png_set_swap(png);
      } else {
        run.mode = PixelMode::L;
      }
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: run.mode = PixelMode::LA; break;
    case PNG_COLOR_TYPE_RGB: run.mode = PixelMode::RGB; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: run.mode = PixelMode::RGBA; break;
    default: png_error(png, "unknown colour type");
  }
  if (run.bit_depth == 16 && run.mode != PixelMode::I16) png_set_strip_16(png);
  if (run.interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  run.row_bytes = static_cast<std::size_t>(run.width) * bytes_per_pixel(run.mode);
  if (run.streaming) {
    run.allocated = true;
    if (png_get_rowbytes(png, info) != run.row_bytes) png_error(png, "unexpected row size");
    return;
  }
  // No C++ exception may cross libpng's frames: failures become flags and a longjmp.
  try {
    run.image = allocate_decoded(run.width, run.height, run.mode, run.reservation);
    run.allocated = true;
  } catch (const core::Error& e) {
    run.budget_failed = e.kind() == core::ErrorKind::resource || e.kind() == core::ErrorKind::invalid_input;
    run.budget_kind = e.kind();
    run.budget_message = e.what();
  } catch (const std::bad_alloc&) {
    run.budget_failed = true;
  }
  if (!run.allocated) png_error(png, "cannot allocate the image");
  if (png_get_rowbytes(png, info) != run.image.row_bytes()) png_error(png, "unexpected row size");
}

void on_row(png_structp png, png_bytep row, png_uint_32 y, int) {
  auto& run = *static_cast<PngRun*>(png_get_progressive_ptr(png));
  if (!row || !run.allocated || y >= static_cast<png_uint_32>(run.height)) return;
  if (run.interlace != PNG_INTERLACE_NONE)
    png_progressive_combine_row(png, run.image.row(static_cast<int>(y)), row);
  else
    std::memcpy(run.image.row(static_cast<int>(y)), row, run.image.row_bytes());
}

void on_end(png_structp, png_infop) {}

bool feed(png_structp png, png_infop info, const std::uint8_t* data, std::size_t size) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_WARN_DISCARD);
  png_process_data(png, info, const_cast<png_bytep>(data), size);
  return true;
}


std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// The image data of a file whose IDAT chunks are all whole and checked.
struct ImageData {
  std::size_t first = 0;  // offset of the first IDAT chunk
  std::vector<std::pair<const std::uint8_t*, std::size_t>> parts;
};

std::optional<ImageData> find_image_data(const std::uint8_t* d, std::size_t n) {
  static const std::uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (n < 8 || std::memcmp(d, signature, 8) != 0) return std::nullopt;
  ImageData out;
  std::size_t pos = 8;
  while (pos + 12 <= n) {
    const std::uint32_t length = be32(d + pos);
    if (length > n - pos - 12) return std::nullopt;
    const bool idat = std::memcmp(d + pos + 4, "IDAT", 4) == 0;
    if (!idat && !out.parts.empty()) return out;  // the image data ended
    if (idat) {
      // The checksum covers the chunk type and data.
      if (crc32_gzip_refl(0, d + pos + 4, length + 4) != be32(d + pos + 8 + length))
        return std::nullopt;
      if (out.parts.empty()) out.first = pos;
      out.parts.emplace_back(d + pos + 8, length);
    }
    pos += 12 + static_cast<std::size_t>(length);
  }
  return std::nullopt;  // no chunk after the image data: a cut file
}

inline std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : (pb <= pc ? b : c));
}

#if defined(__x86_64__)
// One pixel of up to four bytes at a time, in 16-bit lanes (the same choice as the scalar rule).
template <int BPP>
inline __m128i load_px(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, BPP);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), _mm_setzero_si128());
}
template <int BPP>
inline void store_px(std::uint8_t* p, __m128i v) {
  const std::uint32_t x = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
  std::memcpy(p, &x, BPP);
}
inline __m128i abs16(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}
template <int BPP>
void paeth_row_sse(std::uint8_t* row, const std::uint8_t* prev, std::size_t bytes) {
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  const __m128i mask8 = _mm_set1_epi16(0xff);
  std::size_t x = 0;
  for (; x + BPP <= bytes; x += BPP) {
    const __m128i b = load_px<BPP>(prev + x);
    const __m128i raw = load_px<BPP>(row + x);
    const __m128i pa = abs16(_mm_sub_epi16(b, c));  // |p - a| with p = a + b - c
    const __m128i pb = abs16(_mm_sub_epi16(a, c));  // |p - b|
    const __m128i pc = abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
    // a when pa <= pb and pa <= pc; else b when pb <= pc; else c.
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
    const __m128i b_or_c = _mm_or_si128(_mm_andnot_si128(not_b, b), _mm_and_si128(not_b, c));
    const __m128i pred = _mm_or_si128(_mm_andnot_si128(not_a, a), _mm_and_si128(not_a, b_or_c));
    const __m128i out = _mm_and_si128(_mm_add_epi16(raw, pred), mask8);
    store_px<BPP>(row + x, out);
    a = out;
    c = b;
  }
}
#endif

// Undoes one row's filter in place; `prev` is the previous row unfiltered (zeros for the first).
bool unfilter(int type, std::uint8_t* row, const std::uint8_t* prev, std::size_t bytes, int bpp) {
  const std::size_t step = static_cast<std::size_t>(bpp);
  switch (type) {
    case 0: return true;
    case 1:
      for (std::size_t x = step; x < bytes; ++x) row[x] = static_cast<std::uint8_t>(row[x] + row[x - step]);
      return true;
    case 2: {
      std::size_t x = 0;
#if defined(__x86_64__)
      for (; x + 16 <= bytes; x += 16) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_add_epi8(r, p));
      }
#endif
      for (; x < bytes; ++x) row[x] = static_cast<std::uint8_t>(row[x] + prev[x]);
      return true;
    }
    case 3:
      for (std::size_t x = 0; x < step && x < bytes; ++x)
        row[x] = static_cast<std::uint8_t>(row[x] + (prev[x] >> 1));
      for (std::size_t x = step; x < bytes; ++x)
        row[x] = static_cast<std::uint8_t>(row[x] + ((row[x - step] + prev[x]) >> 1));
      return true;
    case 4:
#if defined(__x86_64__)
      switch (bpp) {
        case 1: paeth_row_sse<1>(row, prev, bytes); return true;
        case 2: paeth_row_sse<2>(row, prev, bytes); return true;
        case 3: paeth_row_sse<3>(row, prev, bytes); return true;
        case 4: paeth_row_sse<4>(row, prev, bytes); return true;
        default: break;
      }
#endif
      for (std::size_t x = 0; x < step && x < bytes; ++x)
        row[x] = static_cast<std::uint8_t>(row[x] + prev[x]);
      for (std::size_t x = step; x < bytes; ++x)
        row[x] = static_cast<std::uint8_t>(row[x] + paeth(row[x - step], prev[x], prev[x - step]));
      return true;
    default: return false;  // libpng stops at a bad filter value
  }
}

// The row transforms the slow road asks libpng for: sub-byte palette indices unpacked, sub-byte
// grey scaled to eight bits, 16-bit samples cut to their high byte, or swapped for 16-bit grey.
void transform_row(const PngRun& run, const std::uint8_t* raw, std::uint8_t* out) {
  const int w = run.width;
  if (run.bit_depth < 8) {
    const int depth = run.bit_depth, per = 8 / depth, mask = (1 << depth) - 1;
    const int scale = run.color_type == PNG_COLOR_TYPE_PALETTE ? 1 : 255 / mask;
    for (int x = 0; x < w; ++x) {
      const int shift = 8 - depth * (x % per + 1);
      out[x] = static_cast<std::uint8_t>(((raw[x / per] >> shift) & mask) * scale);
    }
    return;
  }
  if (run.bit_depth == 16) {
    const std::size_t samples = run.row_bytes / (run.mode == PixelMode::I16 ? 2 : 1);
    if (run.mode == PixelMode::I16) {
      for (std::size_t i = 0; i < samples; ++i) {
        out[2 * i] = raw[2 * i + 1];
        out[2 * i + 1] = raw[2 * i];
      }
    } else {
      for (std::size_t i = 0; i < samples; ++i) out[i] = raw[2 * i];
    }
    return;
  }
  std::memcpy(out, raw, run.row_bytes);
}

// Inflates the next `bytes` of the image data into `out`, moving to the next data chunk as the
// current one runs out. False when the data end or break before.
bool inflate_rows(inflate_state& st, std::size_t& part, const ImageData& found, std::uint8_t* out,
                  std::size_t bytes) {
  st.next_out = out;
  st.avail_out = static_cast<std::uint32_t>(bytes);
  while (st.avail_out > 0) {
    if (st.avail_in == 0 && part + 1 < found.parts.size()) {
      ++part;
      st.next_in = const_cast<std::uint8_t*>(found.parts[part].first);
      st.avail_in = static_cast<std::uint32_t>(found.parts[part].second);
    }
    const std::uint32_t in_before = st.avail_in, out_before = st.avail_out;
    const int status = isal_inflate(&st);
    if (status < 0 || status == ISAL_NEED_DICT) return false;
    // No progress: the data ran out or the stream ended before the last row.
    if (st.avail_in == in_before && st.avail_out == out_before) return false;
  }
  return true;
}

// The inflation of a big picture's remaining strips on a lent thread, a few strips ahead of the
// thread that unfilters them: inflating is the longest part of decoding and cannot be split, so
// everything else is taken off its thread.
class InflateAhead {
 public:
  InflateAhead(inflate_state& st, std::size_t part, const ImageData& found, std::size_t stride,
               std::size_t strip_rows, int first_row, int height)
      : st_(st), part_(part), found_(found), stride_(stride), strip_rows_(strip_rows),
        next_row_(first_row), height_(height) {
    for (auto& buffer : ring_) buffer.resize(strip_rows * stride);
  }

  // The lent thread's job: strip after strip until the last, a failure, or cancel().
  void work() {
    for (std::size_t s = 0;; ++s) {
      std::uint8_t* out = nullptr;
      std::size_t rows = 0;
      {
        std::unique_lock guard(lock_);
        room_.wait(guard, [&] { return cancelled_ || s - taken_ < RING; });
        if (cancelled_ || next_row_ >= height_) break;
        rows = std::min<std::size_t>(strip_rows_, static_cast<std::size_t>(height_ - next_row_));
        next_row_ += static_cast<int>(rows);
        out = ring_[s % RING].data();
      }
      const bool ok = inflate_rows(st_, part_, found_, out, rows * stride_);
      std::lock_guard guard(lock_);
      if (!ok) {
        failed_at_ = s;
        break;
      }
      filled_ = s + 1;
      ready_.notify_one();
    }
    std::lock_guard guard(lock_);
    done_ = true;
    ready_.notify_all();
    room_.notify_all();
  }

  // The unfiltering thread: the inflated bytes of its strip `s` (counted from the hand-over), or
  // nothing when inflating it failed.
  std::uint8_t* wait_for(std::size_t s) {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return filled_ > s || failed_at_ <= s || done_; });
    if (filled_ > s) return ring_[s % RING].data();
    return nullptr;
  }

  // Strip `s` is unfiltered; its buffer may take the next one.
  void release(std::size_t s) {
    std::lock_guard guard(lock_);
    taken_ = s + 1;
    room_.notify_one();
  }

  // Stops the inflating early and waits until the lent thread has let go of the stream.
  void finish() {
    std::unique_lock guard(lock_);
    cancelled_ = true;
    room_.notify_all();
    ready_.wait(guard, [&] { return done_; });
  }

 private:
  static constexpr std::size_t RING = 4;
  inflate_state& st_;
  std::size_t part_;
  const ImageData& found_;
  const std::size_t stride_, strip_rows_;
  int next_row_;
  const int height_;
  std::vector<std::uint8_t> ring_[RING];
  std::mutex lock_;
  std::condition_variable ready_, room_;
  std::size_t filled_ = 0, taken_ = 0;
  std::size_t failed_at_ = SIZE_MAX;
  bool cancelled_ = false, done_ = false;
};

// The fast road; false sends the file back to libpng's reader (the run is then thrown away).
// With a sink the rows go to it a strip at a time instead of into `run.image`.
bool decode_png_fast(const std::uint8_t* data, std::size_t size, PngRun& run,
                     const RowSink* sink = nullptr) {
  run.streaming = sink != nullptr;
  auto found = find_image_data(data, size);
  if (!found) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &run, error_jump, warning_ignore);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  png_set_progressive_read_fn(png, &run, on_info, on_row, on_end);
  // Everything up to the first image data chunk's header: libpng reads the header and the
  // chunks before the image and calls on_info, which allocates the image.
  const bool fed = feed(png, info, data, found->first + 8);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!fed || !run.allocated || run.interlace != PNG_INTERLACE_NONE) return false;
  const auto& first = found->parts.front();
  // libpng lets zlib use the window the stream declares; only a full window is the same here.
  if (first.second < 2 || (first.first[0] & 0x0f) != 8 || (first.first[0] >> 4) != 7) return false;

  const int channels = run.color_type == PNG_COLOR_TYPE_PALETTE        ? 1
                       : run.color_type == PNG_COLOR_TYPE_GRAY         ? 1
                       : run.color_type == PNG_COLOR_TYPE_GRAY_ALPHA   ? 2
                       : run.color_type == PNG_COLOR_TYPE_RGB          ? 3
                                                                       : 4;
  const int bits = channels * run.bit_depth;
  const std::size_t raw_bytes = (static_cast<std::size_t>(run.width) * bits + 7) / 8;
  const int bpp = std::max(1, bits / 8);
  const std::size_t stride = raw_bytes + 1;
  // Rows are inflated a strip at a time; the row before the strip is kept for unfiltering.
  const std::size_t strip_rows = std::max<std::size_t>(1, std::min<std::size_t>(64, (1u << 20) / stride));
  std::vector<std::uint8_t> strip(strip_rows * stride), prev(stride, 0);
  Image rows_out;
  if (sink) {
    rows_out.width = run.width;
    rows_out.height = run.height;
    rows_out.mode = run.mode;
    rows_out.palette = run.palette;
    rows_out.palette_has_transparency = run.has_transparency;
    rows_out.orientation = png_orientation(data, size);
    if (!sink->begin(rows_out)) return false;
    rows_out.data.resize(strip_rows * run.row_bytes);
  }

  inflate_state st;
  isal_inflate_init(&st);
  st.crc_flag = ISAL_ZLIB;
  std::size_t part = 0;
  st.next_in = const_cast<std::uint8_t*>(first.first);
  st.avail_in = static_cast<std::uint32_t>(first.second);
  // A big picture's inflating moves to a lent thread as soon as one is there.
  const bool big = sink && static_cast<long long>(run.width) * run.height >= hand_off_min_pixels();
  core::HelpRequest help;
  if (big) help.ask();
  std::unique_ptr<InflateAhead> ahead;
  struct AheadGuard {
    std::unique_ptr<InflateAhead>& ahead;
    ~AheadGuard() {
      if (ahead) ahead->finish();
    }
  } guard{ahead};
  std::size_t ahead_strip = 0;
  for (int y = 0; y < run.height;) {
    const std::size_t rows = std::min<std::size_t>(strip_rows, static_cast<std::size_t>(run.height - y));
    if (big && !ahead && core::lent_threads_waiting() > 0) {
      auto candidate = std::make_unique<InflateAhead>(st, part, *found, stride, strip_rows, y, run.height);
      InflateAhead* job = candidate.get();
      if (core::hand_off([job] { job->work(); })) {
        ahead = std::move(candidate);
        help.withdraw();
      }
    }
    std::uint8_t* lines = strip.data();
    if (ahead) {
      lines = ahead->wait_for(ahead_strip);
      if (!lines) return false;
    } else if (!inflate_rows(st, part, *found, lines, rows * stride)) {
      return false;
    }
    for (std::size_t r = 0; r < rows; ++r) {
      std::uint8_t* line = lines + r * stride;
      const std::uint8_t* above = r == 0 ? prev.data() + 1 : line - stride + 1;
      if (!unfilter(line[0], line + 1, above, raw_bytes, bpp)) return false;
      transform_row(run, line + 1,
                    sink ? rows_out.data.data() + r * run.row_bytes : run.image.row(y + static_cast<int>(r)));
    }
    std::memcpy(prev.data(), lines + (rows - 1) * stride, stride);
    if (ahead) ahead->release(ahead_strip++);
    if (sink) {
      rows_out.height = static_cast<int>(rows);
      sink->rows(rows_out);
    }
    y += static_cast<int>(rows);
  }
  return true;
}

}  // namespace

Image decode_png(const std::uint8_t* data, std::size_t size) {
  {
    PngRun run;
    if (decode_png_fast(data, size, run)) {
      if (run.mode == PixelMode::P) {
        run.image.palette = std::move(run.palette);
        run.image.palette_has_transparency = run.has_transparency;
      }
      run.image.orientation = png_orientation(data, size);
      return std::move(run.image);
    }
    if (run.budget_failed)
      throw core::Error(run.budget_kind,
                        run.budget_message.empty() ? "图片太大，内存不足" : run.budget_message);
  }
  return decode_png_libpng(data, size);
}

bool stream_png(const std::uint8_t* data, std::size_t size, const RowSink& sink) {
  PngRun run;
  return decode_png_fast(data, size, run, &sink);
}

Image decode_png_libpng(const std::uint8_t* data, std::size_t size) {
  PngRun run;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &run, error_jump, warning_ignore);
  if (!png) throw_undecodable("cannot start the PNG decoder");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    throw_undecodable("cannot start the PNG decoder");
  }
  png_set_progressive_read_fn(png, &run, on_info, on_row, on_end);
  feed(png, info, data, size);  // a failure part-way keeps the rows decoded so far
  png_destroy_read_struct(&png, &info, nullptr);
  if (run.budget_failed)
    throw core::Error(run.budget_kind,
                      run.budget_message.empty() ? "图片太大，内存不足" : run.budget_message);
  if (!run.allocated) throw_undecodable(std::string("broken PNG file: ") + run.message);
  if (run.mode == PixelMode::P) {
    run.image.palette = std::move(run.palette);
    run.image.palette_has_transparency = run.has_transparency;
  }
  run.image.orientation = png_orientation(data, size);
  return std::move(run.image);
}

}  // namespace zuno::imaging
