// The fast PNG road against libpng's reader: every colour type and depth, every filter, image
// data split over chunks, and damaged files (cut, corrupted with valid checksums, bad filters,
// small windows) decode to the same bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "core/error.hpp"
#include "imaging/decode.hpp"
#include "imaging/decode_test_support.hpp"
#include "imaging/decoders.hpp"

namespace zuno::imaging {
namespace {

using testing::put_be32;

// Builds PNG files by hand and decodes each twice, with decode_png and with decode_png_libpng,
// requiring the same picture or the same error text. raw_rows makes filtered rows, deflate_bytes
// compresses them, png_file wraps the stream in chunks and expect_same runs both decoders. chunk
// stores the length of the data alone, but its CRC-32 covers type and data. Damage done before
// png_file therefore gets valid checksums, while damage done to the finished file leaves a stale
// checksum or a missing end.
std::string chunk(const std::string& type, const std::string& data) {
  std::string s;
  put_be32(s, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  s += body;
  put_be32(s, static_cast<std::uint32_t>(crc32(
                  0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return s;
}

// Compresses in one deflate call: the buffer is larger than deflateBound, so Z_FINISH can
// complete, and total_out then gives the real length. window_bits is the base-two logarithm of the
// window, 15 for 32 KiB and 9 for 512 bytes.
std::string deflate_bytes(const std::string& raw, int window_bits) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Kind {
  int color_type, depth;
};

// Rows of random samples with every filter type in turn (the filter bytes are applied as
// written, so the pixels are whatever unfiltering gives: both roads must agree on them).
std::string raw_rows(std::mt19937& rng, const Kind& k, int w, int h) {
  const int channels = k.color_type == 0 || k.color_type == 3 ? 1
                       : k.color_type == 4                    ? 2
                       : k.color_type == 2                    ? 3
                                                              : 4;
  // Bits are rounded up to whole bytes: 37 pixels of 1-bit grey take (37 + 7) / 8 = 5 bytes, 37 of
  // 16-bit RGBA take 296.
  const std::size_t bytes = (static_cast<std::size_t>(w) * channels * k.depth + 7) / 8;
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw += static_cast<char>(y % 5);
    for (std::size_t x = 0; x < bytes; ++x) raw += static_cast<char>(rng() & 0xff);
  }
  return raw;
}

std::string png_file(const Kind& k, int w, int h, const std::string& zdata, int parts) {
  std::string ihdr;
  put_be32(ihdr, static_cast<std::uint32_t>(w));
  put_be32(ihdr, static_cast<std::uint32_t>(h));
  ihdr += static_cast<char>(k.depth);
  ihdr += static_cast<char>(k.color_type);
  // Compression, filter and interlace method, all zero, so the rows are stored in plain order.
  ihdr += std::string(3, '\0');
  std::string f("\x89PNG\r\n\x1a\n", 8);
  f += chunk("IHDR", ihdr);
  if (k.color_type == 3) {
    std::string plte, trns;
    for (int i = 0; i < 256; ++i) plte += std::string{char(i), char(255 - i), char(i * 7)};
    for (int i = 0; i < 16; ++i) trns += static_cast<char>(i * 16);
    // The palette gets 2^depth entries of three bytes, 12 bytes at depth 2, while tRNS has 16
    // entries at every depth. Depths 1 and 2 thus carry more transparency entries than colours,
    // and both decoders must treat that alike.
    f += chunk("PLTE", plte.substr(0, 3 * (1 << std::min(k.depth, 8))));
    f += chunk("tRNS", trns);
  }
  // The + 1 keeps the step above zero and the number of chunks within parts: 100 bytes in 3 parts
  // give a step of 34 and chunks of 34, 34 and 32.
  const std::size_t step = zdata.size() / parts + 1;
  for (std::size_t at = 0; at < zdata.size(); at += step) f += chunk("IDAT", zdata.substr(at, step));
  f += chunk("IEND", "");
  return f;
}

// A thrown core::Error becomes its text beside an empty Image, so rejected input is compared too:
// both decoders must fail with the same message or succeed with the same fields.
void expect_same(const std::string& file, const std::string& what) {
  auto run = [&](bool fast) -> std::pair<std::string, Image> {
    try {
      const auto* d = reinterpret_cast<const std::uint8_t*>(file.data());
      return {"", fast ? decode_png(d, file.size()) : decode_png_libpng(d, file.size())};
    } catch (const core::Error& e) {
      return {e.what(), Image{}};
    }
  };
  auto [fast_error, fast] = run(true);
  auto [slow_error, slow] = run(false);
  EXPECT_EQ(fast_error, slow_error) << what;
  EXPECT_EQ(fast.width, slow.width) << what;
  EXPECT_EQ(fast.height, slow.height) << what;
  EXPECT_EQ(fast.mode, slow.mode) << what;
  EXPECT_EQ(fast.data, slow.data) << what;
  EXPECT_EQ(fast.palette, slow.palette) << what;
  EXPECT_EQ(fast.palette_has_transparency, slow.palette_has_transparency) << what;
}

TEST(DecodePngFast, EveryKindAndDamageDecodesAsLibpngDoes) {
  // The fixed seed gives the same files on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  const Kind kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                        {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
  for (const Kind& k : kinds) {
    const int w = 37, h = 23;
    const std::string raw = raw_rows(rng, k, w, h);
    const std::string name = std::to_string(k.color_type) + "/" + std::to_string(k.depth);
    const std::string z = deflate_bytes(raw, 15);
    const std::string whole = png_file(k, w, h, z, 1);
    expect_same(whole, name + " whole");
    expect_same(png_file(k, w, h, z, 3), name + " three chunks");
    // Cutting 12 bytes removes exactly the IEND chunk; 20 also takes the IDAT checksum and the
    // last 4 data bytes, which are the zlib checksum. 60 leaves the 33 bytes of signature and IHDR
    // plus 27 more.
    for (std::size_t cut : {whole.size() - 12, whole.size() - 20, whole.size() / 2, std::size_t(60)})
      expect_same(whole.substr(0, cut), name + " cut " + std::to_string(cut));
    // Corrupted image data whose chunk checksum still holds (a faulty writer).
    for (std::size_t at : {std::size_t(2), z.size() / 3, z.size() - 6}) {
      // Index 2 is the first byte after the zlib header, and size - 6 is the last but one before
      // the four-byte zlib checksum.
      std::string bad = z;
      bad[at] = static_cast<char>(bad[at] ^ 0x5a);
      expect_same(png_file(k, w, h, bad, 1), name + " corrupt " + std::to_string(at));
    }
    // A corrupted byte under the checksum, a bad filter value, a small window, extra rows.
    std::string flipped = whole;
    // The last 20 bytes are IEND, the IDAT checksum and the zlib checksum, so this byte lies in
    // the compressed data.
    flipped[whole.size() - 30] ^= 1;
    expect_same(flipped, name + " checksum");
    std::string bad_filter = raw;
    // raw.size() / h is one row with its filter byte, so this is the filter byte of row 9; valid
    // values are 0 to 4.
    bad_filter[(raw.size() / h) * 9] = 7;
    expect_same(png_file(k, w, h, deflate_bytes(bad_filter, 15), 1), name + " filter");
    expect_same(png_file(k, w, h, deflate_bytes(raw, 9), 2), name + " window");
    expect_same(png_file(k, w, h, deflate_bytes(raw + raw.substr(0, 40), 15), 1), name + " extra");
    // The stream itself is complete here, but it inflates to five bytes less than the last row
    // needs.
    expect_same(png_file(k, w, h, deflate_bytes(raw.substr(0, raw.size() - 5), 15), 1),
                name + " short");
  }
}

}  // namespace
}  // namespace zuno::imaging
