// Decoders: every format from its content, modes as the reference decoder holds them, EXIF
// orientation, damaged input, and the shared memory budget.
#include "imaging/decode.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstring>
#include <thread>

#include "core/error.hpp"
#include "imaging/decode_test_support.hpp"
#include "imaging/encode.hpp"
#include "imaging/memory_budget.hpp"
#include "imaging/psd.hpp"

namespace zuno::imaging {
namespace {

using testing::pattern_image;
using testing::put_be32;
// Checks decoding from memory and from files against pictures made by the project's encoders,
// libtiff and libwebp, and against bytes assembled by hand. Tests that need files use this
// fixture, whose base creates and removes a temporary folder; it has a name of its own because
// GoogleTest does not let TEST and TEST_F share a suite name. decode_error turns an expected throw
// into a value, so that kind and text can both be compared. The memory counter is shared state and
// must be back at zero after a refused picture and after the reservations end.
class DecodeFile : public testing::TempDirTest {};


// The length field counts the data alone, while the CRC-32 covers type and data; both are stored
// big-endian.
std::string png_chunk(const std::string& type, const std::string& data) {
  std::string s;
  put_be32(s, static_cast<std::uint32_t>(data.size()));
  std::string body = type + data;
  s += body;
  put_be32(s, static_cast<std::uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return s;
}

// Bare TIFF data holding only an orientation tag.
std::string exif_tiff(int orientation) {
  // Little-endian header whose directory offset is 8, so the directory starts right behind these 8
  // bytes.
  std::string t("II*\0\x08\0\0\0", 8);
  // A directory of one entry: tag 0x0112, type 3 (16-bit number), count 1. The orientation byte
  // and three zeros fill its four-byte value field, and the last four zeros say that no further
  // directory follows.
  t += std::string("\x01\0\x12\x01\x03\0\x01\0\0\0", 10);
  t += static_cast<char>(orientation);
  t += std::string(3, '\0');
  t += std::string(4, '\0');
  return t;
}

// Input that decodes after all gives an internal error with the text "no error", so a comparison
// with the expected kind fails. Exceptions of other types pass through to the test.
core::Error decode_error(const std::string& bytes) {
  try {
    decode_image(bytes);
  } catch (const core::Error& e) {
    return e;
  }
  return core::Error(core::ErrorKind::internal, "no error");
}

TEST(Decode, PngRoundTripKeepsEveryMode) {
  for (PixelMode mode : {PixelMode::L, PixelMode::LA, PixelMode::RGB, PixelMode::RGBA, PixelMode::I16}) {
    Image src = pattern_image(7, 5, mode);
    Image out = decode_image(encode_png(src));
    EXPECT_EQ(out.mode, mode) << mode_name(mode);
    EXPECT_EQ(out.width, 7);
    EXPECT_EQ(out.height, 5);
    // PNG is lossless, so the samples must match byte for byte.
    EXPECT_EQ(out.data, src.data) << mode_name(mode);
  }
}

TEST(Decode, PngPaletteCarriesTransparency) {
  Image src = pattern_image(3, 2, PixelMode::L);
  // The grey samples become palette indices by changing the mode alone, as both modes hold one
  // byte per pixel.
  src.mode = PixelMode::P;
  src.palette.assign(256 * 4, 255);
  // Entries are four bytes with alpha last. All 256 begin as opaque white, and clearing byte 5 * 4
  // + 3 = 23 makes entry 5 alone transparent.
  src.palette[5 * 4 + 3] = 0;
  Image out = decode_image(encode_png(src));
  EXPECT_EQ(out.mode, PixelMode::P);
  EXPECT_TRUE(out.palette_has_transparency);
  EXPECT_EQ(out.palette[5 * 4 + 3], 0);
  EXPECT_EQ(out.data, src.data);
}

TEST(Decode, JpegModesAndInvertedCmykRoundTrip) {
  for (PixelMode mode : {PixelMode::L, PixelMode::RGB, PixelMode::CMYK}) {
    Image src = make_image(16, 16, mode);
    const std::size_t channels = static_cast<std::size_t>(bytes_per_pixel(mode));
    // Each channel is constant over the picture: 40, 90, 140 and, for CMYK, 190. Flat colour
    // survives JPEG with little loss, so a limit of 8 is enough, while ink read the wrong way
    // round would turn 40 into 215.
    for (std::size_t i = 0; i < src.data.size(); ++i) src.data[i] = static_cast<std::uint8_t>(40 + (i % channels) * 50);
    Image out = decode_image(encode_jpeg(src, 100, true));
    ASSERT_EQ(out.mode, mode) << mode_name(mode);
    ASSERT_EQ(out.data.size(), src.data.size());
    int worst = 0;
    for (std::size_t i = 0; i < out.data.size(); ++i) worst = std::max(worst, std::abs(out.data[i] - src.data[i]));
    EXPECT_LE(worst, 8) << mode_name(mode);
  }
}

TEST(Decode, EncodersRefuseModesTheirFormatCannotHold) {
  try {
    encode_png(make_image(1, 1, PixelMode::CMYK));
    // Reached only when the encoder accepts the mode and nothing is thrown.
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "cannot write mode CMYK as PNG");
  }
  try {
    encode_jpeg(make_image(1, 1, PixelMode::RGBA), 86, true);
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "cannot write mode RGBA as JPEG");
  }
}

TEST(Decode, OrientationFromJpegAndPng) {
  const std::string tiff = exif_tiff(6);
  std::string jpeg = encode_jpeg(pattern_image(8, 4, PixelMode::RGB), 90, false);
  std::string app1 = std::string("Exif\0\0", 6) + tiff;
  std::string segment = "\xFF\xE1";
  // The big-endian segment length counts its own two bytes but not the marker: 6 bytes of Exif
  // prefix and 26 of TIFF data give 34, stored as 0 and 34.
  segment += static_cast<char>((app1.size() + 2) >> 8);
  segment += static_cast<char>((app1.size() + 2) & 255);
  // Offset 2 is just behind the start-of-image marker, so the Exif segment comes before the other
  // segments.
  jpeg.insert(2, segment + app1);
  EXPECT_EQ(decode_image(jpeg).orientation, 6);

  std::string png = encode_png(pattern_image(8, 4, PixelMode::RGB));
  // The signature takes 8 bytes and the IHDR chunk 25, so offset 33 puts eXIf directly after IHDR
  // and ahead of the image data.
  png.insert(33, png_chunk("eXIf", exif_tiff(3)));
  Image p = decode_image(png);
  EXPECT_EQ(p.orientation, 3);
  EXPECT_EQ(p.width, 8);
}

TEST(Decode, GifFirstFrameWithTransparentIndex) {
  const unsigned char gif[] = {'G', 'I', 'F', '8', '9', 'a', 2, 0, 1, 0, 0x80, 0, 0, 255, 0, 0, 0,
                               0, 255, 0x21, 0xF9, 4, 1, 0, 0, 1, 0, 0x2C, 0, 0, 0, 0, 2, 0, 1,
                               0, 0, 2, 2, 0x44, 0x0A, 0, 0x3B};
  Image out = decode_image(std::string(reinterpret_cast<const char*>(gif), sizeof gif));
  ASSERT_EQ(out.mode, PixelMode::P);
  EXPECT_EQ(out.data, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_TRUE(out.palette_has_transparency);
  // Entry 0 is opaque red and entry 1 is green with alpha 0: transparency is held in the palette,
  // and the pixels stay plain indices.
  EXPECT_EQ(std::vector<std::uint8_t>(out.palette.begin(), out.palette.begin() + 8),
            (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 0}));
}

TEST(Decode, BmpDepths) {
  // 2 x 2, bottom-up rows; 24-bit BGR and 32-bit with an alpha bit field.
  auto bmp = [](int bpp, std::uint32_t compression, const std::string& masks, const std::string& pixels) {
    std::string h = "BM";
    // The masks count towards the pixel offset and the file size, but the header size field below
    // stays 40. With 12 bytes of masks the pixels start at 14 + 52 = 66.
    std::uint32_t header = 40 + static_cast<std::uint32_t>(masks.size());
    auto le32 = [](std::string& s, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 255);
    };
    le32(h, 14 + header + static_cast<std::uint32_t>(pixels.size()));
    le32(h, 0);
    le32(h, 14 + header);
    le32(h, 40);
    le32(h, 2);
    le32(h, 2);
    h += std::string("\x01\0", 2);
    h += static_cast<char>(bpp);
    h += '\0';
    le32(h, compression);
    // Image size, both resolutions and both colour counts, left at zero.
    for (int i = 0; i < 5; ++i) le32(h, 0);
    return h + masks + pixels;
  };
  std::string rgb24 = bmp(24, 0, "", std::string("\x01\x02\x03\x04\x05\x06\0\0\x07\x08\x09\x0a\x0b\x0c\0\0", 16));
  Image a = decode_image(rgb24);
  ASSERT_EQ(a.mode, PixelMode::RGB);
  // Each row is 6 pixel bytes padded to 8. The first row in the file, 1 to 6, is the bottom one,
  // and BGR is turned round, so the top left pixel 7, 8, 9 comes out as 9, 8, 7.
  EXPECT_EQ(a.data, (std::vector<std::uint8_t>{9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}));
  std::string masks("\0\0\xff\0\0\xff\0\0\xff\0\0\0\0\0\0\xff", 16);
  std::string px("\x01\x02\x03\x80\x01\x02\x03\x80\x01\x02\x03\x80\x01\x02\x03\x80", 16);
  // A 40-byte header has three masks only; its fourth byte is no alpha.
  Image b = decode_image(bmp(32, 3, masks.substr(0, 12), px));
  ASSERT_EQ(b.mode, PixelMode::RGB);
  // The first mask is 0x00FF0000 in little-endian order and picks the third byte as red, so the
  // pixel bytes 1, 2, 3 come out as 3, 2, 1.
  EXPECT_EQ(std::vector<std::uint8_t>(b.data.begin(), b.data.begin() + 3), (std::vector<std::uint8_t>{3, 2, 1}));
}

TEST_F(DecodeFile, TiffStripsWithAlphaAndOrientation) {
  const std::filesystem::path path = dir_ / "a.tif";
  TIFF* tif = TIFFOpen(path.string().c_str(), "w");
  ASSERT_TRUE(tif);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 3);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, 8);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  // Marks the fourth sample as alpha that is not multiplied into the colours, so the expected
  // bytes are simply the high bytes of the samples written.
  std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
  TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  // One row per strip gives two strips, which the decoder has to join.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
  for (std::uint32_t y = 0; y < 2; ++y) {
    std::uint16_t row[12];
    // Samples go up in steps of 0x1111 and wrap from sample 16 on: 23 * 0x1111 = 0x18887 is stored
    // as 0x8887, so the last output byte is 0x88.
    for (int i = 0; i < 12; ++i) row[i] = static_cast<std::uint16_t>((y * 12 + i) * 0x1111);
    TIFFWriteScanline(tif, row, y, 0);
  }
  // Closing writes out the TIFF directory, so it has to happen before the file is decoded.
  TIFFClose(tif);
  Image out = decode_image_file(path);
  ASSERT_EQ(out.mode, PixelMode::RGBA);
  EXPECT_EQ(out.orientation, 8);
  EXPECT_EQ(out.data[0], 0x00);
  EXPECT_EQ(out.data[5], 0x55);  // high byte of the 16-bit sample
  EXPECT_EQ(out.data[23], ((23 * 0x1111) & 0xFFFF) >> 8);
}

TEST(Decode, WebpLossyAndLosslessWithAlpha) {
  Image rgba = pattern_image(6, 4, PixelMode::RGBA);
  std::uint8_t* out = nullptr;
  // The stride is 6 pixels * 4 bytes = 24. libwebp allocates the output, which is copied into a
  // string for decoding and then handed back through WebPFree.
  std::size_t n = WebPEncodeLosslessRGBA(rgba.data.data(), 6, 4, 24, &out);
  ASSERT_GT(n, 0u);
  Image lossless = decode_image(std::string(reinterpret_cast<char*>(out), n));
  WebPFree(out);
  EXPECT_EQ(lossless.mode, PixelMode::RGBA);
  // Exact equality relies on no pixel being fully transparent, because libwebp may change the
  // colours under alpha 0. Alpha here is (213 + 37x + 11y) & 255, which is not 0 anywhere in 6 x
  // 4.
  EXPECT_EQ(lossless.data, rgba.data);
  Image rgb = pattern_image(6, 4, PixelMode::RGB);
  n = WebPEncodeRGB(rgb.data.data(), 6, 4, 18, 90, &out);
  Image lossy = decode_image(std::string(reinterpret_cast<char*>(out), n));
  WebPFree(out);
  EXPECT_EQ(lossy.mode, PixelMode::RGB);
  EXPECT_EQ(lossy.width, 6);
}

TEST_F(DecodeFile, UnrecognisedContentCannotBeIdentified) {
  // Empty, text, zeros, and signatures followed by broken headers.
  for (const std::string& bytes :
       {std::string(), std::string("hello, world"), std::string(64, '\0'), std::string("\x89PNG"),
        std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'x'), std::string("\xFF\xD8\xFF\xE0 junk"),
        std::string("GIF89a\x01"), std::string("BM") + std::string(30, '\xff'), std::string("II*\0junk"),
        std::string("RIFF\x10\0\0\0WEBPVP8 junk")}) {
    core::Error e = decode_error(bytes);
    EXPECT_EQ(e.kind(), core::ErrorKind::undecodable);
    EXPECT_STREQ(e.what(), "cannot identify image file");
  }
  auto path = write("notes.jpg", "plain text, not a picture");
  try {
    decode_image_file(path);
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::undecodable);
    // For a file the message also names the path, which decode_image cannot know.
    EXPECT_EQ(std::string(e.what()), "cannot identify image file '" + path.string() + "'");
  }
  try {
    decode_image_file(dir_ / "missing.png");
    FAIL();
  } catch (const core::Error& e) {
    // A missing file has a kind of its own, so callers can tell it from one that does not decode.
    EXPECT_EQ(e.kind(), core::ErrorKind::not_found);
  }
}

TEST_F(DecodeFile, ContentDecidesNotTheName) {
  auto path = write("really-a-png.jpg", encode_png(pattern_image(3, 3, PixelMode::RGB)));
  EXPECT_EQ(decode_image_file(path).mode, PixelMode::RGB);
}

TEST(Decode, TruncatedFilesKeepTheirFirstRows) {
  Image src = pattern_image(64, 64, PixelMode::RGB);
  for (const std::string& full : {encode_png(src, 0), encode_jpeg(src, 95, false)}) {
    Image whole = decode_image(full);
    Image out = decode_image(full.substr(0, full.size() / 2));
    ASSERT_EQ(out.width, 64);
    ASSERT_EQ(out.height, 64);
    // Rows 0 to 7 must match the full decode, with row(8) serving as the end pointer. The last
    // eight rows must differ: the picture keeps its full size although the data for them was cut
    // off.
    EXPECT_TRUE(std::equal(out.row(0), out.row(8), whole.row(0)));
    EXPECT_FALSE(std::equal(out.row(56), out.row(64), whole.row(56)));
  }
}

TEST(Decode, HugeHeaderFailsCleanly) {
  std::string ihdr;
  put_be32(ihdr, 100000);
  put_be32(ihdr, 100000);
  // Depth 8 and colour type 2 (RGB): 100000 x 100000 x 3 bytes come to 30 GB. The IDAT chunk holds
  // just four bytes, so the expected error comes from the announced size.
  ihdr += std::string("\x08\x02\0\0\0", 5);
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
                    png_chunk("IDAT", std::string("\x78\x9c\x63\x00", 4)) + png_chunk("IEND", "");
  core::Error e = decode_error(png);
  EXPECT_EQ(e.kind(), core::ErrorKind::resource);
  EXPECT_STREQ(e.what(), "图片太大，内存不足：100000×100000");
  // A refused picture must not leave memory reserved, or later decodes would find less of the
  // budget.
  EXPECT_EQ(decode_memory_in_use(), 0u);
}

TEST(MemoryBudget, ReservationsShareOneBudget) {
  set_decode_memory_budget_for_tests(1000);
  {
    MemoryReservation a = reserve_decode_memory(600, 1, 600);
    EXPECT_EQ(decode_memory_in_use(), 600u);
    // 1001 is more than the whole budget of 1000, so no release could make room and the request
    // must throw, not wait.
    EXPECT_THROW(reserve_decode_memory(1001, 1, 1001), core::Error);
    // A request that fits once `a` is released waits for it.
    std::thread releaser([&] { a.release(); });
    // 600 + 700 exceeds 1000, so this call blocks until the other thread releases a; waiting on
    // the same thread would never end. If the release happens first, the call succeeds directly,
    // so both orders pass.
    MemoryReservation b = reserve_decode_memory(700, 1, 700);
    releaser.join();
    EXPECT_EQ(decode_memory_in_use(), 700u);
  }
  EXPECT_EQ(decode_memory_in_use(), 0u);
  set_decode_memory_budget_for_tests(0);
  // The product overflows and must give SIZE_MAX, since a wrapped result could look small enough
  // to reserve.
  EXPECT_EQ(decode_bytes_for(INT64_MAX, 4, 1), SIZE_MAX);
}

TEST(Decode, FuzzFindingsDecodeWithoutCrashing) {
  const std::filesystem::path dir = std::filesystem::path(ZUNO_TEST_FIXTURES) / "fuzz";
  std::error_code ec;
  // With the error_code form a missing folder yields no entries, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    auto bytes = core::read_file(entry.path());
    ASSERT_TRUE(bytes);
    try {
      // Either a picture or a core::Error is accepted; any other exception ends the test as a
      // failure. Every file also goes through the Photoshop reader, whatever its format, and there
      // no exception is expected at all.
      decode_image(*bytes);
    } catch (const core::Error&) {
    }
    (void)read_psd_composite(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  }
}

}  // namespace
}  // namespace zuno::imaging
