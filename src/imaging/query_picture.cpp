// Header sizes, the query pixel limit and the decode of uploaded queries.
#include "imaging/query_picture.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/error.hpp"
#include "imaging/convert.hpp"
#include "imaging/decode.hpp"
#include "imaging/picture_stream.hpp"
#include "settings/env.hpp"

#include <webp/decode.h>
#ifdef ZUNO_HAVE_HEIF
#include <libheif/heif.h>
#endif

namespace zuno::imaging {

namespace {

using Size = std::pair<std::int64_t, std::int64_t>;

// Holds a forced limit in pixels, with 0 meaning none is forced, so max_query_pixels() then goes
// on to the setting. It is atomic because a test may store it while another thread decodes a
// query.
std::atomic<long long> pixels_override{0};

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t le16(const std::uint8_t* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le32(const std::uint8_t* p) { return (le16(p + 2) << 16) | le16(p); }

// Shared last step of the header readers: a zero or negative side counts as an unreadable header.
// Callers can therefore divide by either side of a returned size.
std::optional<Size> known(std::int64_t w, std::int64_t h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  return Size{w, h};
}

std::optional<Size> png_size(const std::uint8_t* d, std::size_t n) {
  // The 24 bytes cover the signature (8), the chunk length and name (8) and the two big-endian
  // sides. IHDR has to be the first chunk, or the offsets below would read something else.
  if (n < 24 || std::memcmp(d + 12, "IHDR", 4) != 0) return std::nullopt;
  return known(be32(d + 16), be32(d + 20));
}

std::optional<Size> jpeg_size(const std::uint8_t* d, std::size_t n) {
  std::size_t i = 2;
  // Walks the marker segments until a frame header turns up. Each pass moves forward by at least
  // one byte, so damaged data still ends the loop.
  while (i + 4 <= n) {
    if (d[i] != 0xFF) {
      ++i;
      continue;
    }
    const std::uint8_t m = d[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // no length
      i += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return std::nullopt;  // no frame header before the data
    const std::size_t length = be16(d + i + 2);
    // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // conditioning), which carry no picture size.
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame) {
      if (i + 9 > n) return std::nullopt;
      // After the marker come two length bytes and one precision byte, then height at +5 and width
      // at +7, hence the swapped order.
      return known(be16(d + i + 7), be16(d + i + 5));
    }
    // The length counts its own two bytes but not the marker, so a segment of length 16 moves the
    // position by 18.
    i += 2 + length;
  }
  return std::nullopt;
}

std::optional<Size> gif_size(const std::uint8_t* d, std::size_t n) {
  if (n < 10) return std::nullopt;
  return known(le16(d + 6), le16(d + 8));
}

std::optional<Size> bmp_size(const std::uint8_t* d, std::size_t n) {
  if (n < 26) return std::nullopt;
  // A 12-byte info header stores unsigned 16-bit sides; the larger headers store signed 32-bit
  // ones.
  if (le32(d + 14) == 12) return known(le16(d + 18), le16(d + 20));
  const auto h = static_cast<std::int32_t>(le32(d + 22));
  // A negative height marks rows stored top down, so -600 is read as 600. INT32_MIN has no
  // positive counterpart for std::abs and becomes 0, which known() refuses.
  return known(static_cast<std::int32_t>(le32(d + 18)), h == INT32_MIN ? 0 : std::abs(h));
}

std::optional<Size> psd_size(const std::uint8_t* d, std::size_t n) {
  if (n < 26) return std::nullopt;
  // The header stores height (offset 14) before width (offset 18).
  return known(be32(d + 18), be32(d + 14));
}

std::optional<Size> tiff_size(const std::uint8_t* d, std::size_t n) {
  if (n < 8) return std::nullopt;
  const bool little = d[0] == 'I';
  auto u16 = [&](std::size_t at) { return little ? le16(d + at) : be16(d + at); };
  auto u32 = [&](std::size_t at) { return little ? le32(d + at) : be32(d + at); };
  auto u64 = [&](std::size_t at) -> std::uint64_t {
    const std::uint64_t a = u32(at), b = u32(at + 4);
    return little ? (b << 32) | a : (a << 32) | b;
  };
  const bool big = u16(2) == 43;
  // BigTIFF keeps a 64-bit directory offset at byte 8, so it needs 16 bytes; a shorter file gets
  // offset 0 and is refused below.
  std::uint64_t ifd = big ? (n >= 16 ? u64(8) : 0) : u32(4);
  const std::size_t entry_size = big ? 20 : 12;
  const std::size_t count_size = big ? 8 : 2;
  if (ifd == 0 || ifd + count_size > n) return std::nullopt;
  const std::uint64_t entries = big ? u64(ifd) : u16(ifd);
  std::int64_t width = 0, height = 0;
  for (std::uint64_t e = 0; e < entries; ++e) {
    const std::uint64_t at = ifd + count_size + e * entry_size;
    // The entry count comes from the file, so the loop stops at the first entry that runs past the
    // data, keeping the sides found so far.
    if (at + entry_size > n) break;
    const std::uint32_t tag = u16(at), type = u16(at + 2);
    if (tag != 256 && tag != 257) continue;
    // The value follows tag (2), type (2) and count: 4 count bytes put it at 8, BigTIFF's 8 at 12.
    const std::size_t value = at + (big ? 12 : 8);
    std::int64_t v = 0;
    // Short values sit at the start of the value field in both byte orders, so they are read as 16
    // bits from there. Other types leave 0, which known() refuses.
    if (type == 3) v = u16(value);
    else if (type == 4) v = u32(value);
    else if (type == 16 && big) v = static_cast<std::int64_t>(std::min<std::uint64_t>(u64(value), INT64_MAX));
    (tag == 256 ? width : height) = v;
  }
  return known(width, height);
}

std::optional<Size> webp_size(const std::uint8_t* d, std::size_t n) {
  int w = 0, h = 0;
  if (!WebPGetInfo(d, n, &w, &h)) return std::nullopt;
  return known(w, h);
}

std::optional<Size> heif_size(const std::uint8_t* d, std::size_t n) {
#ifdef ZUNO_HAVE_HEIF
  heif_context* ctx = heif_context_alloc();
  if (!ctx) return std::nullopt;
  std::optional<Size> out;
  heif_image_handle* handle = nullptr;
  // The context reads straight from the caller's bytes, so it is freed before returning and the
  // size is copied out first. The handle exists only when both calls succeed and is released
  // before its context.
  if (heif_context_read_from_memory_without_copy(ctx, d, n, nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok) {
    out = known(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
    heif_image_handle_release(handle);
  }
  heif_context_free(ctx);
  return out;
#else
  (void)d;
  (void)n;
  return std::nullopt;
#endif
}

// A small fit for the thumbnail the row road makes along the way (the query needs none).
std::pair<int, int> scratch_thumbnail_size(int width, int height) {
  constexpr double side = 16;
  // The 1.0 prevents enlarging. A 1000x4000 picture gets f = 0.004 and becomes 4x16; a very narrow
  // side that rounds to 0 is raised to 1.
  const double f = std::min({1.0, side / width, side / height});
  return {std::max(1, static_cast<int>(std::lround(width * f))),
          std::max(1, static_cast<int>(std::lround(height * f)))};
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> claimed_picture_size(std::string_view bytes) {
  const auto* d = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  switch (detect_image_format(d, n)) {
    case ImageFormat::png: return png_size(d, n);
    case ImageFormat::jpeg: return jpeg_size(d, n);
    case ImageFormat::gif: return gif_size(d, n);
    case ImageFormat::bmp: return bmp_size(d, n);
    case ImageFormat::tiff: return tiff_size(d, n);
    case ImageFormat::webp: return webp_size(d, n);
    case ImageFormat::psd: return psd_size(d, n);
    case ImageFormat::heif: return heif_size(d, n);
    case ImageFormat::unknown: break;
  }
  return std::nullopt;
}

long long max_query_pixels() {
  if (const long long forced = pixels_override.load()) return forced;
  const double mp = settings::env().max_query_megapixels;
  // Written as a negation so that NaN also means no limit. The cap of 9e18 below keeps the cast
  // within long long.
  if (!(mp > 0)) return 0;
  return static_cast<long long>(std::min(mp * 1e6, 9e18));
}

void set_max_query_pixels_for_tests(long long pixels) { pixels_override.store(pixels); }

void check_query_picture_size(std::string_view bytes) {
  const long long limit = max_query_pixels();
  if (limit <= 0) return;
  const auto size = claimed_picture_size(bytes);
  // The division is tested first, so the product is computed only when it fits the limit and
  // cannot overflow. With a limit of 100 and height 30, width 4 is refused (4 > 3) and width 3
  // passes.
  if (size && (size->first > limit / size->second || size->first * size->second > limit))
    throw core::Error(core::ErrorKind::invalid_input, PICTURE_TOO_LARGE_MESSAGE);
}

FeaturesWithRegions query_features_from_bytes(std::string_view bytes) {
  check_query_picture_size(bytes);
  {
    // The block ends this pixel limit before decode_query_picture sets its own. PSD data skip the
    // row road, and an empty result from it leads to the whole decode below.
    ScopedPixelLimit limit(max_query_pixels());
    if (detect_image_format(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) !=
        ImageFormat::psd) {
      if (auto streamed = index_work_from_rows(bytes, scratch_thumbnail_size))
        return std::move(streamed->features);
    }
  }
  QueryPicture picture = decode_query_picture(bytes);
  return extract_features_and_regions(picture.upright);
}

QueryPicture decode_query_picture(std::string_view bytes) {
  check_query_picture_size(bytes);
  ScopedPixelLimit limit(max_query_pixels());
  QueryPicture out;
  if (const auto size = claimed_picture_size(bytes)) {
    const auto [w, h] = *size;
    // The decoded picture (at most four bytes a pixel) and its RGB copy while both exist, the
    // reduced tile source of a tall picture before and after its vertical pass, and the
    // fingerprint rows. The decoder reserves its own buffer again while it fills it.
    std::size_t bytes_needed = 0;
    // Seven bytes a pixel are four decoded plus three for the RGB copy; six are two RGB tile
    // sources. The sum sticks at SIZE_MAX instead of wrapping to a small reservation.
    for (std::size_t part : {decode_bytes_for(w, h, 7), decode_bytes_for(std::min<std::int64_t>(w, 1400), h, 6),
                             decode_bytes_for(h, 1, 400)})
      bytes_needed = part > SIZE_MAX - bytes_needed ? SIZE_MAX : bytes_needed + part;
    // Reserved before decode_image allocates, and handed out with the picture so the memory stays
    // counted while the caller works on it. When the header gives no size, nothing is reserved
    // here.
    out.held = reserve_decode_memory(bytes_needed, w, h);
  }
  out.upright = decode_image(bytes);
  if (!is_normalized(out.upright)) out.upright = normalize_image(out.upright);
  return out;
}

}  // namespace zuno::imaging
