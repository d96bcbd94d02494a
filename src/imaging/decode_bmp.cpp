// BMP (Windows and OS/2 headers): palette, 16/24/32-bit with bit fields, RLE4 and RLE8.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "imaging/decoders.hpp"
#include "imaging/memory_budget.hpp"

namespace zuno::imaging {

namespace {

// Turns the bytes of a BMP into an Image, or into strips of rows for a sink. Both entry points go
// through read_bmp, which checks the header, settles masks, pixel mode and palette, and then fills
// rows either in the whole picture or in one reused 64-row strip. Run-length data take a separate
// path through decode_rle and are decoded only into a whole picture. Missing pixel data are no
// error: storage starts as zeros and stays so where the file ends. The little-endian readers check
// no bounds, so callers test sizes first.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Position and width of a channel mask, and its value scaled to 8 bits.
struct MaskChannel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  // Narrow channels are stretched so that their largest value becomes 255: with 5 bits, 31 gives
  // 255 and 16 gives 16 * 255 / 31 = 131. Wider ones keep their top 8 bits. An absent channel
  // reads as 0.
  std::uint8_t get(std::uint32_t v) const {
    if (!mask) return 0;
    std::uint32_t x = (v & mask) >> shift;
    if (bits == 8) return static_cast<std::uint8_t>(x);
    if (bits > 8) return static_cast<std::uint8_t>(x >> (bits - 8));
    return static_cast<std::uint8_t>(x * 255 / ((1u << bits) - 1));
  }
};

// Finds the lowest set bit, then counts the unbroken ones above it: 0x3e0 gives shift 5 and bits
// 5. An empty mask must return early, since the first loop stops only at a set bit.
MaskChannel make_channel(std::uint32_t mask) {
  MaskChannel c;
  c.mask = mask;
  if (!mask) return c;
  while (!((mask >> c.shift) & 1)) ++c.shift;
  while (c.shift + c.bits < 32 && ((mask >> (c.shift + c.bits)) & 1)) ++c.bits;
  return c;
}

// Walks byte pairs: a non-zero count repeats a value, a zero count introduces an escape. With
// `four`, a byte holds two pixels, high nibble first. Pixels that are never written keep what the
// image held before.
void decode_rle(const std::uint8_t* d, std::size_t n, std::size_t pos, Image& image, bool four,
                bool top_down) {
  int x = 0, y = 0;
  const int w = image.width, h = image.height;
  // x advances even when the pixel falls outside the picture, so an overlong run is clipped at the
  // right edge and does not wrap into the next row.
  auto put = [&](int value) {
    if (x < w && y < h) image.row(top_down ? y : h - 1 - y)[x] = static_cast<std::uint8_t>(value);
    ++x;
  };
  while (pos + 1 < n && y < h) {
    int count = d[pos], value = d[pos + 1];
    pos += 2;
    if (count > 0) {
      for (int i = 0; i < count; ++i) put(four ? ((i & 1) ? (value & 15) : (value >> 4)) : value);
    } else if (value == 0) {
      x = 0;
      ++y;
    } else if (value == 1) {
      break;
    } else if (value == 2) {
      // A jump moves the position right and onward by two further bytes, leaving the skipped
      // pixels untouched.
      if (pos + 1 >= n) break;
      x += d[pos];
      y += d[pos + 1];
      pos += 2;
    } else {
      // Literal pixels are padded to an even number of bytes. Five 4-bit pixels take 3 bytes plus
      // 1 of padding, so pos moves by 4.
      std::size_t bytes = four ? (static_cast<std::size_t>(value) + 1) / 2 : value;
      for (int i = 0; i < value; ++i) {
        std::size_t at = pos + (four ? static_cast<std::size_t>(i) / 2 : i);
        if (at >= n) return;
        put(four ? ((i & 1) ? (d[at] & 15) : (d[at] >> 4)) : d[at]);
      }
      pos += bytes + (bytes & 1);
    }
  }
}

}  // namespace

namespace {

// The whole picture, or with a sink the rows of an uncompressed file top to bottom (then nothing
// is returned, and `streamed` tells whether the sink got them).
std::optional<Image> read_bmp(const std::uint8_t* d, std::size_t n, const RowSink* sink,
                              bool& streamed) {
  streamed = false;
  // 26 bytes are the 14-byte file header plus the smallest info header, 12 bytes, so the fixed
  // reads below stay inside the data.
  if (n < 26 || d[0] != 'B' || d[1] != 'M') throw_undecodable("not a BMP file");
  std::uint32_t offset = le32(d + 10);
  std::uint32_t header_size = le32(d + 14);
  if (header_size < 12 || 14 + static_cast<std::size_t>(header_size) > n)
    throw_undecodable("unsupported BMP header type (" + std::to_string(header_size) + ")");
  const std::uint8_t* h = d + 14;
  std::int64_t width, height;
  int bpp;
  std::uint32_t compression = 0, colors_used = 0;
  // The 12-byte header has 16-bit dimensions and three-byte palette entries; longer headers have
  // 32-bit dimensions and four-byte entries.
  bool core = header_size == 12;
  if (core) {
    width = le16(h + 4);
    height = static_cast<std::int16_t>(le16(h + 6));
    bpp = le16(h + 10);
  } else {
    if (header_size < 16) throw_undecodable("unsupported BMP header type");
    width = static_cast<std::int32_t>(le32(h + 4));
    height = static_cast<std::int32_t>(le32(h + 8));
    bpp = le16(h + 14);
    // Later fields are read only when the declared header reaches them; otherwise they keep 0,
    // meaning uncompressed and a full palette.
    if (header_size >= 20) compression = le32(h + 16);
    if (header_size >= 36) colors_used = le32(h + 32);
  }
  // A negative height marks rows stored top to bottom. The 64-bit type lets even the smallest
  // 32-bit value be negated; the result, 2147483648, is then refused by the range check.
  bool top_down = height < 0;
  if (top_down) height = -height;
  if (width <= 0 || height <= 0 || width > 0x7fffffff || height > 0x7fffffff)
    throw_undecodable("BMP has no pixels");
  std::uint32_t masks[4] = {0, 0, 0, 0};
  bool has_masks = false;
  if (compression == 3 || compression == 6) {
    // Headers of 52 bytes or more contain the masks, 40 bytes in; shorter ones are followed by
    // them.
    std::size_t at = header_size >= 52 ? 14 + 40 : 14 + header_size;
    int count = compression == 6 ? 4 : 3;
    if (header_size >= 56) count = 4;
    if (at + 4 * static_cast<std::size_t>(count) > n) throw_undecodable("broken BMP file");
    for (int i = 0; i < count; ++i) masks[i] = le32(d + at + 4 * i);
    has_masks = true;
  } else if (compression != 0 && compression != 1 && compression != 2) {
    throw_undecodable("unsupported BMP compression (" + std::to_string(compression) + ")");
  }
  if (!has_masks) {
    if (bpp == 32) {
      masks[0] = 0xff0000, masks[1] = 0xff00, masks[2] = 0xff, masks[3] = 0;
    } else if (bpp == 16) {
      masks[0] = 0x7c00, masks[1] = 0x3e0, masks[2] = 0x1f, masks[3] = 0;
    }
  }
  const bool paletted = bpp <= 8;
  if (!(bpp == 1 || bpp == 2 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32))
    throw_undecodable("unsupported BMP pixel depth (" + std::to_string(bpp) + ")");
  // Alpha exists only where the file gives a non-zero fourth mask, so 32-bit pixels without masks
  // decode as RGB and their fourth byte is ignored.
  PixelMode mode = paletted ? PixelMode::P : (masks[3] && bpp != 24 ? PixelMode::RGBA : PixelMode::RGB);
  const bool rows_only = sink && compression != 1 && compression != 2;
  // Run-length rows come in file order, usually bottom first, which cannot feed a sink from the
  // top. Returning before begin() leaves the sink untouched.
  if (sink && !rows_only) return std::nullopt;
  MemoryReservation reservation;
  Image image;
  if (rows_only) {
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.mode = mode;
  } else {
    image = allocate_decoded(static_cast<int>(width), static_cast<int>(height), mode, reservation);
  }
  if (paletted) {
    // A colour count of 0 means the full table for the depth, such as 16 entries at 4 bits.
    std::size_t entries = colors_used ? std::min<std::size_t>(colors_used, 256) : (std::size_t{1} << bpp);
    std::size_t entry_size = core ? 3 : 4;
    std::size_t at = 14 + header_size + (has_masks && header_size < 52 ? 12 : 0);
    // The ramp stands in for entries that the file does not hold. Stored entries are blue, green,
    // red.
    image.palette = grey_ramp_palette();
    for (std::size_t i = 0; i < entries && at + i * entry_size + 3 <= n; ++i) {
      const std::uint8_t* e = d + at + i * entry_size;
      image.palette[i * 4] = e[2];
      image.palette[i * 4 + 1] = e[1];
      image.palette[i * 4 + 2] = e[0];
    }
  }
  // With a sink: strips of 64 rows top to bottom, rows the file does not hold as zeros.
  Image strip;
  if (rows_only) {
    if (!sink->begin(image)) return std::nullopt;
    strip = image;
    strip.data.assign(strip.row_bytes() * 64, 0);
  }
  // Takes a row number in file order and finds its place in the picture, or in the strip by the
  // picture row modulo 64.
  auto out_row = [&](std::int64_t row) -> std::uint8_t* {
    const std::int64_t y = top_down ? row : height - 1 - row;
    if (!rows_only) return image.row(static_cast<int>(y));
    return strip.row(static_cast<int>(y % 64));
  };
  // Hands the strip on after every 64th row and after the last: 100 rows go out as 64 and 36. It
  // must be called for each picture row in order, even an absent one. Clearing afterwards keeps
  // old pixels out of rows that the file cuts short.
  auto strip_done = [&](std::int64_t y) {
    if (!rows_only || ((y + 1) % 64 != 0 && y + 1 != height)) return;
    strip.height = static_cast<int>(y % 64 + 1);
    sink->rows(strip);
    std::fill(strip.data.begin(), strip.data.end(), 0);
  };
  auto finish = [&]() -> std::optional<Image> {
    if (!rows_only) return std::move(image);
    streamed = true;
    return std::nullopt;
  };
  if (offset >= n) {
    for (std::int64_t y = 0; y < height; ++y) strip_done(y);
    return finish();
  }
  if (compression == 1 || compression == 2) {
    decode_rle(d, n, offset, image, compression == 2, top_down);
    return finish();
  }
  // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits are 15 bytes, stored as 16.
  const std::size_t stride = ((static_cast<std::size_t>(width) * bpp + 31) / 32) * 4;
  MaskChannel ch[4] = {make_channel(masks[0]), make_channel(masks[1]), make_channel(masks[2]),
                       make_channel(masks[3])};
  // Rows are read in picture order (bottom-up files from their end), so that a sink gets them
  // top to bottom; rows past the end of the file stay zeros.
  for (std::int64_t y = 0; y < height; ++y) {
    const std::int64_t row = top_down ? y : height - 1 - y;
    std::uint8_t* out = out_row(row);
    std::size_t at = offset + static_cast<std::size_t>(row) * stride;
    if (at >= n) {
      strip_done(y);
      continue;
    }
    std::size_t avail = std::min(stride, n - at);
    const std::uint8_t* s = d + at;
    for (std::int64_t x = 0; x < width; ++x) {
      std::size_t bit = static_cast<std::size_t>(x) * bpp;
      // A pixel is decoded only if all its bytes are there; the rest of a cut row stays zero.
      if ((bit + bpp + 7) / 8 > avail) break;
      if (paletted) {
        // The leftmost pixel sits in the highest bits: at 4 bits, pixel 0 is shifted by 4 and
        // pixel 1 by 0.
        int shift = 8 - bpp - static_cast<int>(bit % 8);
        out[x] = static_cast<std::uint8_t>((s[bit / 8] >> shift) & ((1 << bpp) - 1));
      } else if (bpp == 24) {
        const std::uint8_t* p = s + x * 3;
        out[x * 3] = p[2], out[x * 3 + 1] = p[1], out[x * 3 + 2] = p[0];
      } else {
        std::uint32_t v = bpp == 16 ? le16(s + x * 2) : le32(s + x * 4);
        int c = mode == PixelMode::RGBA ? 4 : 3;
        for (int k = 0; k < c; ++k) out[x * c + k] = ch[k].get(v);
      }
    }
    strip_done(y);
  }
  return finish();
}

}  // namespace

Image decode_bmp(const std::uint8_t* d, std::size_t n) {
  bool streamed = false;
  // Without a sink, read_bmp either throws or returns a picture, so the optional is never empty
  // here.
  return std::move(*read_bmp(d, n, nullptr, streamed));
}

// False means that the rows were not streamed: the file is undecodable or run-length coded, or the
// sink declined in begin(). Other errors, such as those about resources, pass through.
bool stream_bmp(const std::uint8_t* d, std::size_t n, const RowSink& sink) {
  bool streamed = false;
  try {
    read_bmp(d, n, &sink, streamed);
  } catch (const core::Error& e) {
    if (e.kind() == core::ErrorKind::undecodable) return false;
    throw;
  }
  return streamed;
}

}  // namespace zuno::imaging
