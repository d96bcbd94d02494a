// Photoshop documents: header, embedded thumbnail and the merged composite, reading every length
// in the file as hostile.
#include "imaging/psd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "imaging/decode.hpp"
#include "imaging/memory_budget.hpp"
#include "imaging/resample.hpp"

namespace zuno::imaging {

namespace {

// Reads Photoshop documents in two ways: embedded_design_image walks the resource blocks to a
// stored JPEG thumbnail, and the composite readers skip to the merged picture behind the layers.
// Both composite readers, from memory and from a file, check the header with parse_header and hand
// the rest to decode_composite, which turns the stored channel planes into interleaved 8-bit
// samples and then into grey or RGB. render_psd_composite adds a fallback to the general decoder
// and a width limit. Numbers in the file are big-endian, hence the byte-wise helpers.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) {
  return (static_cast<std::uint64_t>(be32(p)) << 32) | be32(p + 4);
}

enum PsdMode { BITMAP = 0, GREY = 1, INDEXED = 2, RGB = 3, CMYK = 4, MULTICHANNEL = 7, DUOTONE = 8, LAB = 9 };

struct PsdHeader {
  int version = 0;
  int channels = 0;
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  int depth = 0;
  int mode = 0;
};

// Needs 26 readable bytes at d, which the callers make sure of. The fields of h may be filled even
// when the result is false, so they count only after true.
bool parse_header(const std::uint8_t* d, PsdHeader& h) {
  if (std::memcmp(d, "8BPS", 4) != 0) return false;
  h.version = be16(d + 4);
  h.channels = be16(d + 12);
  h.height = be32(d + 14);
  h.width = be32(d + 18);
  h.depth = be16(d + 22);
  h.mode = be16(d + 24);
  if (h.version != 1 && h.version != 2) return false;
  // These limits also keep both sides within int, which decode_composite relies on when it casts
  // them.
  const std::uint32_t limit = h.version == 1 ? 30000 : 300000;
  if (h.width == 0 || h.height == 0 || h.width > limit || h.height > limit) return false;
  if (h.channels < 1 || h.channels > 56) return false;
  if (h.depth != 1 && h.depth != 8 && h.depth != 16 && h.depth != 32) return false;
  // Bitmap mode and 1-bit depth are accepted only together.
  if ((h.mode == BITMAP) != (h.depth == 1)) return false;
  return true;
}

// How many planes decode_composite reads for a mode; further stored channels, such as alpha, are
// left out. Multichannel and duotone pictures are shown by their first plane as grey, and 0 marks
// a mode that cannot be decoded.
int colour_channels(int mode) {
  switch (mode) {
    case RGB:
    case LAB: return 3;
    case CMYK: return 4;
    case BITMAP:
    case GREY:
    case INDEXED:
    case MULTICHANNEL:
    case DUOTONE: return 1;
    default: return 0;
  }
}

// PackBits into `out` (exactly `want` bytes, zero-padded when the input runs out).
void unpack_bits(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t want) {
  std::size_t i = 0, o = 0;
  while (o < want && i < n) {
    // Read as signed, 0 to 127 copies the next c + 1 bytes, -1 to -127 repeats the next byte 1 - c
    // times, and -128 does nothing. For example, 0xFE is -2 and repeats the next byte 3 times.
    int c = static_cast<std::int8_t>(in[i++]);
    if (c >= 0) {
      std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(c) + 1, want - o);
      // A run may promise more bytes than the input still has; only those present are copied.
      count = std::min(count, n - i);
      std::memcpy(out + o, in + i, count);
      o += count;
      // Steps over the whole promised run even when the copy was cut. If that takes i past n, the
      // loop ends and the rest of the row is zeroed.
      i += static_cast<std::size_t>(c) + 1;
    } else if (c != -128) {
      if (i >= n) break;
      std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(1 - c), want - o);
      std::memset(out + o, in[i++], count);
      o += count;
    }
  }
  if (o < want) std::memset(out + o, 0, want - o);
}

inline std::uint8_t clamp8(double v) {
  // Written as a negation so that NaN gives 0 too; it would pass a plain v <= 0 test.
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(v + 0.5);
}

// One stored row of one channel as 8-bit samples.
void row_to_8bit(const std::uint8_t* row, int depth, std::uint32_t width, std::uint8_t* out,
                 std::size_t out_step) {
  for (std::uint32_t x = 0; x < width; ++x) {
    std::uint8_t v;
    switch (depth) {
      // Pixels run from the high bit down and a set bit is black: pixel 10 is bit 5 of byte 1.
      case 1: v = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255; break;
      case 8: v = row[x]; break;
      // The first byte of a big-endian sample is its high byte, so 0x80FF becomes 0x80 without
      // rounding.
      case 16: v = row[x * 2]; break;
      default: {
        // The sample is a big-endian float: be32 puts its bits in host order and memcpy
        // reinterprets them without breaking aliasing rules. 1.0 becomes 255, and values outside 0
        // to 1 are clamped.
        std::uint32_t bits = be32(row + x * 4);
        float f;
        std::memcpy(&f, &bits, 4);
        v = clamp8(static_cast<double>(f) * 255.0);
        break;
      }
    }
    out[x * out_step] = v;
  }
}

// Undoes the CIE Lab curve: a cube above 6/29 and a straight line below it.
double lab_f_inv(double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); }
double srgb_gamma(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

void lab_to_rgb(std::uint8_t* px) {
  // L is stored as 0 to 255 for 0 to 100, and a and b are offset by 128, so the bytes (255, 128,
  // 128) mean L = 100 with no tint, which comes out as white.
  double L = px[0] * 100.0 / 255.0, a = px[1] - 128.0, b = px[2] - 128.0;
  double fy = (L + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  // D50 white, then Bradford-adapted to sRGB's D65.
  double X = 0.9642 * lab_f_inv(fx), Y = lab_f_inv(fy), Z = 0.8249 * lab_f_inv(fz);
  double r = 3.1338561 * X - 1.6168667 * Y - 0.4906146 * Z;
  double g = -0.9787684 * X + 1.9161415 * Y + 0.0334540 * Z;
  double bl = 0.0719453 * X - 0.2289914 * Y + 1.4052427 * Z;
  // Colours outside sRGB give values below 0 or above 1 here, so they are clamped before the gamma
  // curve.
  px[0] = clamp8(srgb_gamma(std::clamp(r, 0.0, 1.0)) * 255);
  px[1] = clamp8(srgb_gamma(std::clamp(g, 0.0, 1.0)) * 255);
  px[2] = clamp8(srgb_gamma(std::clamp(bl, 0.0, 1.0)) * 255);
}

// Gives nk - ink * nk / 255, with nk the light the black plate lets through; the shifts replace a
// rounded division by 255. For ink 128 and nk 200, t is 25728, the shifts give 100, and the result
// is 100.
inline std::uint8_t cmyk_channel(std::uint32_t ink, std::uint32_t nk) {
  std::uint32_t t = ink * nk + 128;
  int v = static_cast<int>(nk) - static_cast<int>(((t >> 8) + t) >> 8);
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

// The data at d opens with a 2-byte compression code, 0 for raw rows and 1 for PackBits, followed
// by one whole plane per channel. Data that ends early still gives a picture, with zero samples
// where rows are missing.
std::optional<Image> decode_composite(const PsdHeader& h, const std::uint8_t* colour_data,
                                      std::size_t colour_size, const std::uint8_t* d, std::size_t n) {
  const int nc = colour_channels(h.mode);
  if (nc == 0 || h.channels < nc || n < 2) return std::nullopt;
  const int compression = be16(d);
  if (compression != 0 && compression != 1) return std::nullopt;
  const std::uint64_t w = h.width, rows = h.height;
  // A 1-bit row is padded to whole bytes, so 10 pixels take 2 bytes.
  const std::uint64_t row_bytes = h.depth == 1 ? (w + 7) / 8 : w * (h.depth / 8);
  const std::uint64_t avail = n - 2;
  const std::uint64_t needed = static_cast<std::uint64_t>(nc) * rows * row_bytes;
  // PackBits turns two bytes into at most 128; a header that promises more pixels than the data
  // could hold is refused before anything is allocated for it.
  if (needed > (avail + 1) * 64) return std::nullopt;
  const std::uint64_t count_width = h.version == 2 ? 4 : 2;
  // The table holds a length for each row of every stored channel, also of those not decoded, so
  // the row data begins only after all of these entries.
  const std::uint64_t table = compression == 1 ? static_cast<std::uint64_t>(h.channels) * rows * count_width : 0;
  if (compression == 1 && table > avail) return std::nullopt;

  const bool grey = nc == 1 && h.mode != INDEXED;
  // Samples per pixel while staging. An indexed picture stages one index per pixel and CMYK four
  // inks, so both need a separate output buffer.
  const int stage = h.mode == CMYK ? 4 : (grey || h.mode == INDEXED ? 1 : 3);
  const int width = static_cast<int>(h.width), height = static_cast<int>(h.height);
  // Both reservations end with this call, so the returned picture no longer counts against the
  // budget.
  MemoryReservation out_reservation =
      reserve_decode_memory(decode_bytes_for(width, height, grey ? 1 : 3), width, height);
  MemoryReservation stage_reservation =
      reserve_decode_memory(stage == 1 && grey ? 0 : decode_bytes_for(width, height, stage) + row_bytes, width, height);
  // The zero fill matters: rows that never arrive keep it.
  std::vector<std::uint8_t> staged(static_cast<std::size_t>(w * rows * stage), 0);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(row_bytes));

  std::uint64_t rle_pos = 2 + table;  // data of the next row in PackBits order
  for (int c = 0; c < nc; ++c) {
    for (std::uint64_t y = 0; y < rows; ++y) {
      const std::uint8_t* src = nullptr;
      std::size_t src_len = 0;
      if (compression == 0) {
        // Raw planes lie back to back. In an 8-bit picture of 100 × 50, row 3 of channel 1 starts
        // at 2 + (50 + 3) * 100 = 5302.
        std::uint64_t at = 2 + (static_cast<std::uint64_t>(c) * rows + y) * row_bytes;
        if (at >= n) goto done;  // cut short: the rest stays empty
        src = d + at;
        src_len = static_cast<std::size_t>(std::min<std::uint64_t>(row_bytes, n - at));
        // A partial last row is completed with zeros in the row buffer, so that row_to_8bit does
        // not read past the data.
        if (src_len < row_bytes) {
          std::memcpy(row.data(), src, src_len);
          std::memset(row.data() + src_len, 0, row.size() - src_len);
          src = row.data();
        }
      } else {
        // A row's length is found by its index in the table, but its data only by adding up the
        // lengths before it, so the rows must be visited in stored order.
        const std::uint8_t* entry = d + 2 + (static_cast<std::uint64_t>(c) * rows + y) * count_width;
        std::uint64_t len = count_width == 4 ? be32(entry) : be16(entry);
        if (rle_pos >= n) goto done;
        // A length reaching past the end is cut to what is left; unpack_bits zeroes the rest of
        // the row.
        std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(len, n - rle_pos));
        unpack_bits(d + rle_pos, have, row.data(), row.size());
        // Moves by the stated length, not by the bytes used, so a damaged row does not shift the
        // ones after it.
        rle_pos += len;
        src = row.data();
      }
      // Starting at c and stepping by stage interleaves the planes: with four stages, pixel 5 of
      // channel 2 lands at byte 22 of its row.
      row_to_8bit(src, h.depth, h.width, staged.data() + y * w * stage + c, static_cast<std::size_t>(stage));
    }
  }
done:
  Image out = make_image(width, height, grey ? PixelMode::L : PixelMode::RGB);
  const std::size_t pixels = static_cast<std::size_t>(w * rows);
  if (grey) {
    // The staged plane already has the layout of an L image, so it is moved in without conversion.
    out.data = std::move(staged);
  } else if (h.mode == INDEXED) {
    std::uint8_t* o = out.data.data();
    for (std::size_t i = 0; i < pixels; ++i) {
      std::size_t k = staged[i];
      // The colour table is planar, 256 reds, then 256 greens, then 256 blues: index 5 reads bytes
      // 5, 261 and 517. Entries missing from a short table give 0.
      o[i * 3] = k < colour_size ? colour_data[k] : 0;
      o[i * 3 + 1] = 256 + k < colour_size ? colour_data[256 + k] : 0;
      o[i * 3 + 2] = 512 + k < colour_size ? colour_data[512 + k] : 0;
    }
  } else if (h.mode == CMYK) {
    std::uint8_t* o = out.data.data();
    for (std::size_t i = 0; i < pixels; ++i) {
      const std::uint8_t* p = staged.data() + i * 4;
      // Photoshop stores CMYK with 255 meaning no ink.
      std::uint32_t nk = p[3];
      // The stored black is already the nk that cmyk_channel wants, so only the other inks are
      // inverted. A cyan byte of 0 is full ink and gives red 0; 255 is no ink and gives red equal
      // to nk.
      o[i * 3] = cmyk_channel(255u - p[0], nk);
      o[i * 3 + 1] = cmyk_channel(255u - p[1], nk);
      o[i * 3 + 2] = cmyk_channel(255u - p[2], nk);
    }
  } else {
    // Lab is converted in place, three bytes for three, so the staged buffer can serve as the RGB
    // output.
    if (h.mode == LAB)
      for (std::size_t i = 0; i < pixels; ++i) lab_to_rgb(staged.data() + i * 3);
    out.data = std::move(staged);
  }
  return out;
}

// Closes the file on every way out, exceptions included. A null f is allowed, so callers can test
// the opening after constructing this.
struct FileCloser {
  std::FILE* f;
  ~FileCloser() {
    if (f) std::fclose(f);
  }
};

bool read_exact(std::FILE* f, void* out, std::size_t n) { return std::fread(out, 1, n, f) == n; }

// Lengths in the file may point past its end, where a seek can still succeed, so such positions
// are refused here. The end itself is allowed; a read there fails on its own.
bool seek_to(std::FILE* f, std::uint64_t pos, std::uint64_t file_size) {
  if (pos > file_size) return false;
  return core::seek_file(f, pos);
}

bool is_photoshop_name(const std::filesystem::path& path) {
  std::string suffix = core::path_suffix_lower(path.string());
  return suffix == ".psd" || suffix == ".psb";
}

}  // namespace

bool has_photoshop_signature(const std::filesystem::path& path) {
  FileCloser f{core::open_file(path, "rb")};
  if (!f.f) return false;
  char sig[4];
  return read_exact(f.f, sig, 4) && std::memcmp(sig, "8BPS", 4) == 0;
}

// Looser than parse_header: only the signature and two sides that fit a positive int are required.
// A size can therefore come back for a document whose composite is refused.
std::optional<std::pair<int, int>> read_photoshop_dimensions(const std::filesystem::path& path) {
  FileCloser f{core::open_file(path, "rb")};
  if (!f.f) return std::nullopt;
  std::uint8_t head[26];
  if (!read_exact(f.f, head, sizeof head) || std::memcmp(head, "8BPS", 4) != 0) return std::nullopt;
  std::uint32_t height = be32(head + 14), width = be32(head + 18);
  if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff) return std::nullopt;
  return std::make_pair(static_cast<int>(width), static_cast<int>(height));
}

// Walks the resource blocks and decodes the first thumbnail found. Damaged structure and standard
// exceptions both end in an empty result, so a caller can go on to another source.
std::optional<Image> embedded_design_image(const std::filesystem::path& path) {
  try {
    if (!is_photoshop_name(path) && !has_photoshop_signature(path)) return std::nullopt;
    FileCloser f{core::open_file(path, "rb")};
    if (!f.f) return std::nullopt;
    const auto st = core::stat_path(path);
    if (!st) return std::nullopt;
    const std::uint64_t file_size = static_cast<std::uint64_t>(st->size);
    std::uint8_t head[26], len[4];
    if (!read_exact(f.f, head, 26) || std::memcmp(head, "8BPS", 4) != 0) return std::nullopt;
    if (!read_exact(f.f, len, 4)) return std::nullopt;
    // The 26-byte header and the 4-byte colour table length make 30; the length of the resource
    // section follows the table.
    std::uint64_t pos = 30 + static_cast<std::uint64_t>(be32(len));
    if (!seek_to(f.f, pos, file_size) || !read_exact(f.f, len, 4)) return std::nullopt;
    const std::uint64_t end = pos + 4 + be32(len);
    pos += 4;
    while (pos < end) {
      std::uint8_t block[7];
      // Seven bytes cover the signature (4), the id (2) and the length byte of the name (1).
      if (pos + 7 > end || !read_exact(f.f, block, 7)) return std::nullopt;
      if (std::memcmp(block, "8BIM", 4) != 0) return std::nullopt;
      const unsigned id = be16(block + 4);
      const unsigned name_len = block[6];
      // The name and its length byte are padded to an even size: an empty name takes 2 bytes, and
      // names of 2 or 3 characters take 4.
      std::uint64_t name_field = name_len + 1 + ((name_len + 1) & 1);
      // The 6 covers the signature and id only, because name_field includes the length byte
      // already read; the seek below brings the file to this position.
      pos += 6 + name_field;
      if (pos + 4 > end || !seek_to(f.f, pos, file_size) || !read_exact(f.f, len, 4)) return std::nullopt;
      const std::uint64_t size = be32(len);
      pos += 4;
      if (id == 1036 || id == 1033) {
        // The JPEG starts 28 bytes into the resource, so a smaller or equal size holds none.
        // Checking against the file size before allocating keeps a false length from claiming up
        // to 4 GiB.
        if (size <= 28 || pos + size > end || pos + size > file_size) return std::nullopt;
        const std::size_t jpeg_size = static_cast<std::size_t>(size - 28);
        std::string jpeg(jpeg_size, '\0');
        if (!seek_to(f.f, pos + 28, file_size) || !read_exact(f.f, jpeg.data(), jpeg_size)) return std::nullopt;
        if (jpeg.size() < 2 || static_cast<std::uint8_t>(jpeg[0]) != 0xFF ||
            static_cast<std::uint8_t>(jpeg[1]) != 0xD8)
          return std::nullopt;
        return decode_image(jpeg);
      }
      // Block data is padded to an even length that the size field leaves out: size 7 takes 8
      // bytes.
      pos += size + (size & 1);
      if (pos < end && !seek_to(f.f, pos, file_size)) return std::nullopt;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Steps over the colour table, the resources and the layers, each behind its own length, and
// decodes what is left. The buffer at d must hold the document from its first byte.
std::optional<Image> read_psd_composite(const std::uint8_t* d, std::size_t n) {
  PsdHeader h;
  if (n < 26 + 4 || !parse_header(d, h)) return std::nullopt;
  std::uint64_t pos = 26;
  const std::uint64_t colour_len = be32(d + pos);
  pos += 4;
  // pos is at most n here, so the subtraction cannot wrap.
  if (colour_len > n - pos) return std::nullopt;
  const std::uint8_t* colour = d + pos;
  pos += colour_len;
  if (pos + 4 > n) return std::nullopt;
  // This may go past n; the next test catches it before anything is read there.
  pos += 4 + static_cast<std::uint64_t>(be32(d + pos));
  // Version 2 widens the layer section's length to 8 bytes; the two lengths before it stay at 4.
  const std::uint64_t width = h.version == 2 ? 8 : 4;
  if (pos + width > n) return std::nullopt;
  const std::uint64_t layers = width == 8 ? be64(d + pos) : be32(d + pos);
  pos += width;
  if (layers > n - pos) return std::nullopt;
  pos += layers;
  return decode_composite(h, colour, static_cast<std::size_t>(colour_len), d + pos,
                          static_cast<std::size_t>(n - pos));
}

// Takes the same path as read_psd_composite but seeks over the resources and layers, so only the
// header, the colour table and the merged picture data are loaded.
std::optional<Image> read_psd_composite_file(const std::filesystem::path& path) {
  FileCloser f{core::open_file(path, "rb")};
  if (!f.f) return std::nullopt;
  const auto st = core::stat_path(path);
  if (!st) return std::nullopt;
  const std::uint64_t file_size = static_cast<std::uint64_t>(st->size);
  std::uint8_t head[30];
  PsdHeader h;
  if (!read_exact(f.f, head, 30) || !parse_header(head, h)) return std::nullopt;
  const std::uint64_t colour_len = be32(head + 26);
  if (30 + colour_len > file_size) return std::nullopt;
  // An indexed palette needs 768 bytes at most, so a longer table is not read in full; pos below
  // still skips its whole length.
  std::vector<std::uint8_t> colour(static_cast<std::size_t>(std::min<std::uint64_t>(colour_len, 768)));
  if (!read_exact(f.f, colour.data(), colour.size())) return std::nullopt;
  std::uint64_t pos = 30 + colour_len;
  std::uint8_t len[8];
  if (!seek_to(f.f, pos, file_size) || !read_exact(f.f, len, 4)) return std::nullopt;
  pos += 4 + static_cast<std::uint64_t>(be32(len));
  const std::size_t width = h.version == 2 ? 8 : 4;
  if (!seek_to(f.f, pos, file_size) || !read_exact(f.f, len, width)) return std::nullopt;
  const std::uint64_t layers = width == 8 ? be64(len) : be32(len);
  pos += width;
  // The min keeps the subtraction from wrapping if pos lies past the end.
  if (layers > file_size - std::min(pos, file_size)) return std::nullopt;
  pos += layers;
  if (pos >= file_size || !seek_to(f.f, pos, file_size)) return std::nullopt;
  const std::uint64_t rest = file_size - pos;
  if (rest > SIZE_MAX / 2) return std::nullopt;
  // Covers the stored data, which stays in memory while decode_composite makes its own
  // reservations on top.
  MemoryReservation reservation = reserve_decode_memory(static_cast<std::size_t>(rest), h.width, h.height);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(rest));
  // A short read shrinks the buffer, and decode_composite then treats the data as cut short.
  data.resize(std::fread(data.data(), 1, data.size(), f.f));
  return decode_composite(h, colour.data(), colour.size(), data.data(), data.size());
}

// Alpha is dropped without blending, so a transparent pixel shows the colour stored under it. An
// RGB picture comes back as a copy.
Image convert_to_rgb_dropping_alpha(const Image& src) {
  if (src.mode == PixelMode::RGB) return src;
  Image out = make_image(src.width, src.height, PixelMode::RGB);
  // The pixels are not turned here, so the orientation must travel with them.
  out.orientation = src.orientation;
  const std::size_t pixels = static_cast<std::size_t>(src.width) * static_cast<std::size_t>(src.height);
  const std::uint8_t* s = src.data.data();
  std::uint8_t* o = out.data.data();
  for (std::size_t i = 0; i < pixels; ++i, o += 3) {
    switch (src.mode) {
      case PixelMode::L: o[0] = o[1] = o[2] = s[i]; break;
      case PixelMode::LA: o[0] = o[1] = o[2] = s[i * 2]; break;
      case PixelMode::RGBA: o[0] = s[i * 4], o[1] = s[i * 4 + 1], o[2] = s[i * 4 + 2]; break;
      case PixelMode::CMYK: {
        const std::uint8_t* p = s + i * 4;
        // In an Image, 0 means no ink, the reverse of the stored Photoshop samples, so here the
        // black is inverted and the other inks are passed as they are.
        std::uint32_t nk = 255u - p[3];
        o[0] = cmyk_channel(p[0], nk), o[1] = cmyk_channel(p[1], nk), o[2] = cmyk_channel(p[2], nk);
        break;
      }
      case PixelMode::P: {
        std::size_t k = static_cast<std::size_t>(s[i]) * 4;
        // An index beyond the palette gives black instead of reading past its end.
        if (k + 2 < src.palette.size()) o[0] = src.palette[k], o[1] = src.palette[k + 1], o[2] = src.palette[k + 2];
        else o[0] = o[1] = o[2] = 0;
        break;
      }
      case PixelMode::I16: {
        std::uint16_t v;
        // The byte buffer promises no alignment for a uint16, hence the memcpy.
        std::memcpy(&v, s + i * 2, 2);
        o[0] = o[1] = o[2] = static_cast<std::uint8_t>(std::min<unsigned>(v, 255));
        break;
      }
      case PixelMode::RGB: break;
    }
  }
  return out;
}

// Tries the composite reader first and the general decoder when that throws or gives nothing; only
// when both fail is the result empty. A max_width of 0 or less means no limit.
std::optional<Image> render_psd_composite(const std::filesystem::path& path, int max_width) {
  std::optional<Image> picture;
  try {
    picture = read_psd_composite_file(path);
  } catch (const std::exception&) {
    picture.reset();
  }
  if (!picture || picture->empty()) {
    try {
      picture = decode_image_file(path);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  try {
    // Grey and RGB pictures go on as they are; other modes become RGB before the resize.
    if (picture->mode != PixelMode::RGB && picture->mode != PixelMode::L)
      picture = convert_to_rgb_dropping_alpha(*picture);
    if (max_width > 0 && picture->width > max_width) {
      double exact = static_cast<double>(static_cast<std::int64_t>(picture->height) * max_width) / picture->width;
      // A picture of 3000 × 2001 limited to 1600 gives 1067.2, so 1067 rows. One of 20000 × 5
      // gives 0.4, which rounds to 0 and is raised to 1.
      int height = std::max(1, static_cast<int>(std::nearbyint(exact)));
      // The limit applies to the stored width, before any turning, and the orientation is carried
      // over to the resized picture.
      int orientation = picture->orientation;
      Image resized = resize_lanczos(*picture, max_width, height);
      resized.orientation = orientation;
      picture = std::move(resized);
    }
  } catch (const std::exception&) {
  }
  // If the conversion or the resize threw, this is still the picture from before that step, so it
  // may be wider than max_width or not yet RGB.
  return picture;
}

}  // namespace zuno::imaging
