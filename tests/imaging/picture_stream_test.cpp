// Pictures worked from their rows as they are decoded (on the decoding thread or on a lent one)
// give every byte the whole-picture road gives: fingerprints, tiles (shared rows and reduced
// tile sources) and thumbnails, in every PNG mode and for JPEG files, damaged ones too; files
// the stream cannot take go back to the whole road.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/spare_hands.hpp"
#include "imaging/convert.hpp"
#include "imaging/decode.hpp"
#include "imaging/encode.hpp"
#include "imaging/picture_stream.hpp"
#include "imaging/regions.hpp"
#include "imaging/resample.hpp"

namespace zuno::imaging {
namespace {

// Soft gradients with noise and a transparent corner, so every fingerprint has something to see.
Image picture(int w, int h, PixelMode mode, unsigned seed) {
  Image img = make_image(w, h, mode);
  std::mt19937 rng(seed);
  const int bpp = bytes_per_pixel(mode);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * bpp;
      for (int c = 0; c < bpp; ++c) {
        // Each channel has its own slopes, and the last term jumps by 40 every 97 columns and 61
        // rows, which adds hard edges to the gradients. The mask wraps the sum into a byte.
        const int smooth = (x * (3 + c) / 7 + y * (5 - c) / 11 + (x / 97 + y / 61) * 40) & 255;
        p[c] = static_cast<std::uint8_t>((smooth + static_cast<int>(rng() % 9)) & 255);
      }
      if (mode == PixelMode::RGBA || mode == PixelMode::LA) {
        // Overwrites the last channel: 0 in the top left corner, a fifth of the width by a quarter
        // of the height, and 128 to 255 elsewhere, so full, partial and no transparency all have
        // to be handled.
        p[bpp - 1] = x < w / 5 && y < h / 4 ? 0 : static_cast<std::uint8_t>(128 + (x + y) % 128);
      }
      // Samples run from 0 to 399 and so pass 255, which makes the reduction to eight bits matter.
      // They replace the two noise bytes written above.
      if (mode == PixelMode::I16) {
        const std::uint16_t v = static_cast<std::uint16_t>((x * 7 + y * 3) % 400);
        std::memcpy(p, &v, 2);
      }
    }
  }
  if (mode == PixelMode::P) {
    img.palette.resize(256 * 4);
    for (int i = 0; i < 256; ++i) {
      img.palette[i * 4] = static_cast<std::uint8_t>(i);
      img.palette[i * 4 + 1] = static_cast<std::uint8_t>(255 - i);
      img.palette[i * 4 + 2] = static_cast<std::uint8_t>(i * 7);
      // The first 40 entries rise in alpha from 0 to 234 and the rest are opaque.
      img.palette[i * 4 + 3] = static_cast<std::uint8_t>(i < 40 ? i * 6 : 255);
    }
    img.palette_has_transparency = true;
  }
  return img;
}

// The two sides shrink by different factors, so mixing up the axes would show. The floor of 1
// keeps a very small picture from asking for an empty thumbnail.
std::pair<int, int> small_thumb(int w, int h) { return {std::max(1, w / 9), std::max(1, h / 7)}; }

void expect_same_features(const ImageFeatures& a, const ImageFeatures& b, const std::string& what) {
  EXPECT_EQ(a.width, b.width) << what;
  EXPECT_EQ(a.height, b.height) << what;
  EXPECT_EQ(a.phash, b.phash) << what;
  EXPECT_EQ(a.dhash, b.dhash) << what;
  EXPECT_EQ(a.color, b.color) << what;
}

// The streamed work of `file` against the whole-picture road.
void expect_whole_picture_bytes(const std::string& file, const std::string& what) {
  const auto streamed = index_work_from_rows(file, small_thumb);
  // An empty result means the stream declined the file. ASSERT leaves just this helper, so the
  // calling test goes on with its next case.
  ASSERT_TRUE(streamed.has_value()) << what;
  const Image rgb = normalize_image(decode_image(file));
  const FeaturesWithRegions whole = extract_features_and_regions(rgb);
  expect_same_features(streamed->features.features, whole.features, what);
  // Both lists are indexed together below, so a different count has to stop here.
  ASSERT_EQ(streamed->features.regions.size(), whole.regions.size()) << what;
  for (std::size_t i = 0; i < whole.regions.size(); ++i) {
    const auto& a = streamed->features.regions[i];
    const auto& b = whole.regions[i];
    EXPECT_EQ(std::tie(a.region_index, a.x, a.y, a.width, a.height),
              std::tie(b.region_index, b.x, b.y, b.width, b.height))
        << what;
    expect_same_features(a.features, b.features, what + " tile");
  }
  // Uses the size after normalizing, with the same function the stream was given, so both
  // thumbnails are made to one target size.
  const auto [tw, th] = small_thumb(rgb.width, rgb.height);
  const Image thumb = resize_thumbnail(rgb, tw, th);
  EXPECT_EQ(streamed->thumbnail.width, thumb.width) << what;
  EXPECT_EQ(streamed->thumbnail.height, thumb.height) << what;
  EXPECT_EQ(streamed->thumbnail.data, thumb.data) << what;
}

TEST(PictureStream, EveryModeAndShapeGivesTheWholePictureBytes) {
  struct Case {
    const char* what;
    int w, h;
    PixelMode mode;
    bool jpeg;
  };
  const Case cases[] = {
      {"RGBA photo, odd height", 1203, 901, PixelMode::RGBA, false},
      {"RGB tall page, tiles from the picture's own rows", 700, 2203, PixelMode::RGB, false},
      {"RGBA tall page wider than the tile source", 1501, 4103, PixelMode::RGBA, false},
      {"palette with transparency", 613, 419, PixelMode::P, false},
      {"grey", 997, 333, PixelMode::L, false},
      {"grey with alpha", 401, 1023, PixelMode::LA, false},
      {"16-bit grey", 257, 195, PixelMode::I16, false},
      {"narrow strip: no box reduction across", 20, 3000, PixelMode::RGB, false},
      {"JPEG photo", 1201, 803, PixelMode::RGB, true},
      {"JPEG tall page wider than the tile source", 1450, 3600, PixelMode::RGB, true},
      {"grey JPEG", 515, 387, PixelMode::L, true},
      {"CMYK JPEG", 333, 517, PixelMode::CMYK, true},
  };
  for (const Case& c : cases) {
    // The seed comes from the size, so each case has its own noise and repeats exactly.
    const Image pixels = picture(c.w, c.h, c.mode, c.w * 31 + c.h);
    expect_whole_picture_bytes(c.jpeg ? encode_jpeg(pixels, 90, false) : encode_png(pixels, 1),
                               c.what);
  }
  // Makes sure a page of this shape is cut into tiles at all; two empty lists would also compare
  // equal.
  EXPECT_FALSE(extract_features_and_regions(normalize_image(decode_image(encode_png(
                                                picture(1501, 4103, PixelMode::RGB, 1)))))
                   .regions.empty());
}

// A TIFF file of the picture written by libtiff: strips of `rows_per_strip` rows, or tiles.
struct TiffLayout {
  // The cases below fill these fields by position, so their order matters: {COMPRESSION_NONE, 0,
  // 64} means no compression and tiles of 64.
  int compression = COMPRESSION_LZW;
  int rows_per_strip = 16;
  int tile = 0;  // tile side (a multiple of 16), 0 for strips
  // Each channel in a plane of its own instead of interleaved. Just the strip branch of the writer
  // looks at it.
  bool planar = false;
  int orientation = 1;
};

std::string tiff_file(const Image& img, const TiffLayout& layout) {
  // The process id keeps test programs running side by side from sharing the file. Within one
  // process the name is used again, since each call removes its file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("zuno-stream-" + std::to_string(::getpid()) + ".tif");
  TIFF* tif = TIFFOpen(path.string().c_str(), "w");
  const int bpp = bytes_per_pixel(img.mode);
  // A 16-bit grey pixel is one sample of two bytes; in the other modes each byte is a sample.
  const int spp = img.mode == PixelMode::I16 ? 1 : bpp;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, img.mode == PixelMode::I16 ? 16 : 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  // The order of the tests matters: CMYK has four samples and would otherwise pass as RGB, and a
  // palette picture has one and would pass as grey.
  const int photometric = img.mode == PixelMode::CMYK ? PHOTOMETRIC_SEPARATED
                          : img.mode == PixelMode::P  ? PHOTOMETRIC_PALETTE
                          : spp >= 3                  ? PHOTOMETRIC_RGB
                                                      : PHOTOMETRIC_MINISBLACK;
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, layout.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, layout.orientation);
  // Declares the last sample as alpha that has not been multiplied into the colours, as the
  // picture holds it.
  if (img.mode == PixelMode::RGBA || img.mode == PixelMode::LA) {
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  std::vector<std::uint16_t> map(3 * 256);
  if (img.mode == PixelMode::P) {
    for (int i = 0; i < 256; ++i) {
      // TIFF colour maps hold 16-bit values, and 257 stretches a byte over that range exactly: 255
      // * 257 = 65535. The map has no place for alpha, so the palette's transparency is not
      // stored.
      map[i] = static_cast<std::uint16_t>(img.palette[i * 4] * 257);
      map[256 + i] = static_cast<std::uint16_t>(img.palette[i * 4 + 1] * 257);
      map[512 + i] = static_cast<std::uint16_t>(img.palette[i * 4 + 2] * 257);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + 256, map.data() + 512);
  }
  if (layout.tile) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, layout.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, layout.tile);
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(layout.tile) * layout.tile * bpp);
    for (int ty = 0; ty < img.height; ty += layout.tile) {
      for (int tx = 0; tx < img.width; tx += layout.tile) {
        // Tiles are written at full size even past the edges. A width of 1230 leaves 14 columns
        // for the last tile of 64, and clearing the buffer keeps pixels of the previous tile out
        // of the padding.
        std::fill(tile.begin(), tile.end(), 0);
        for (int r = 0; r < layout.tile && ty + r < img.height; ++r) {
          const int n = std::min(layout.tile, img.width - tx);
          std::memcpy(tile.data() + static_cast<std::size_t>(r) * layout.tile * bpp,
                      img.row(ty + r) + static_cast<std::size_t>(tx) * bpp,
                      static_cast<std::size_t>(n) * bpp);
        }
        TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0);
      }
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.rows_per_strip);
    std::vector<std::uint8_t> plane(static_cast<std::size_t>(img.width));
    // Interleaved rows need one pass. Separate planes are written one whole plane after another,
    // because the rows of a compressed strip have to reach libtiff in order.
    for (int c = 0; c < (layout.planar ? spp : 1); ++c) {
      for (int y = 0; y < img.height; ++y) {
        if (!layout.planar) {
          TIFFWriteScanline(tif, const_cast<std::uint8_t*>(img.row(y)), y, 0);
          continue;
        }
        for (int x = 0; x < img.width; ++x) plane[x] = img.row(y)[x * spp + c];
        TIFFWriteScanline(tif, plane.data(), y, static_cast<std::uint16_t>(c));
      }
    }
  }
  // Closing writes out the last data and the directory, so the file has to be closed before it is
  // read back.
  TIFFClose(tif);
  std::string bytes = core::read_file(path).value_or("");
  std::filesystem::remove(path);
  return bytes;
}

TEST(PictureStream, TiffStripsTilesAndPlanesGiveTheWholePictureBytes) {
  struct Case {
    const char* what;
    int w, h;
    PixelMode mode;
    TiffLayout layout;
  };
  const Case cases[] = {
      {"RGB strips", 1201, 803, PixelMode::RGB, {}},
      {"RGBA tiles over the edges", 1230, 1001, PixelMode::RGBA, {COMPRESSION_NONE, 0, 64}},
      {"CMYK strips of one row", 517, 733, PixelMode::CMYK, {COMPRESSION_NONE, 1}},
      {"separate RGB planes", 640, 2250, PixelMode::RGB, {COMPRESSION_LZW, 7, 0, true}},
      {"palette", 613, 419, PixelMode::P, {}},
      {"16-bit grey", 257, 195, PixelMode::I16, {}},
      {"grey with alpha, strips taller than 64 rows", 401, 1023, PixelMode::LA,
       {COMPRESSION_ADOBE_DEFLATE, 100}},
  };
  for (const Case& c : cases) {
    const std::string file = tiff_file(picture(c.w, c.h, c.mode, c.w + c.h), c.layout);
    // A file that could not be written or read back comes out empty, and is stopped here before
    // the comparison.
    ASSERT_GT(file.size(), 100u) << c.what;
    expect_whole_picture_bytes(file, c.what);
  }
  // Strips whose data are damaged give what they give on both roads.
  std::string damaged = tiff_file(picture(300, 200, PixelMode::RGB, 2), {COMPRESSION_LZW, 16});
  // Overwrites the bytes from a third to half of the file. The header at the front and the
  // directory, which libtiff writes after the strips, stay whole, so the file still opens.
  std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(damaged.size() / 3),
            damaged.begin() + static_cast<std::ptrdiff_t>(damaged.size() / 2), '\xff');
  expect_whole_picture_bytes(damaged, "TIFF with damaged strips");
  // Turned pictures and libtiff's own conversions take the whole road.
  TiffLayout turned;
  // After a quarter turn an upright row is made from a stored column, so no row is complete until
  // the last stored one has arrived.
  turned.orientation = 6;
  EXPECT_FALSE(index_work_from_rows(tiff_file(picture(300, 200, PixelMode::RGB, 2), turned),
                                    small_thumb)
                   .has_value());
}

// An uncompressed BMP file of an RGB picture: 24 bits bottom-up, or 32 bits top-down.
std::string bmp_file(const Image& rgb, bool top_down) {
  const int bpp = top_down ? 32 : 24;
  // BMP rows are padded to a multiple of four bytes: 733 pixels of 24 bits take 2199 bytes and are
  // stored in 2200.
  const std::size_t stride = ((static_cast<std::size_t>(rgb.width) * bpp + 31) / 32) * 4;
  std::string f = "BM";
  auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f += static_cast<char>((v >> (8 * i)) & 255);
  };
  // The file header of 14 bytes and the info header of 40 make the 54 bytes before the pixels.
  le32(static_cast<std::uint32_t>(54 + stride * rgb.height));
  le32(0);
  le32(54);
  le32(40);
  le32(static_cast<std::uint32_t>(rgb.width));
  // A negative height is how BMP marks rows stored from the top down; the cast keeps its two's
  // complement bits.
  le32(static_cast<std::uint32_t>(top_down ? -rgb.height : rgb.height));
  // Two 16-bit fields, one plane and the bits per pixel. The explicit length of 2 keeps the zero
  // byte, at which a plain literal would end.
  f += std::string("\x01\0", 2) + static_cast<char>(bpp) + '\0';
  // The remaining six header fields are zero, the first of them meaning no compression.
  for (int i = 0; i < 6; ++i) le32(0);
  for (int r = 0; r < rgb.height; ++r) {
    const std::uint8_t* p = rgb.row(top_down ? r : rgb.height - 1 - r);
    std::string row(stride, '\0');
    for (int x = 0; x < rgb.width; ++x) {
      const int at = x * bpp / 8;
      // BMP stores blue first, so the channels are swapped. With 32 bits the fourth byte stays
      // zero.
      row[at] = static_cast<char>(p[3 * x + 2]);
      row[at + 1] = static_cast<char>(p[3 * x + 1]);
      row[at + 2] = static_cast<char>(p[3 * x]);
    }
    f += row;
  }
  return f;
}

TEST(PictureStream, BmpRowsGiveTheWholePictureBytes) {
  const Image rgb = picture(733, 517, PixelMode::RGB, 8);
  expect_whole_picture_bytes(bmp_file(rgb, false), "bottom-up BMP");
  expect_whole_picture_bytes(bmp_file(rgb, true), "top-down BMP");
  const std::string cut = bmp_file(rgb, false);
  // In a bottom-up file the missing end holds the top of the picture, so the first rows to be
  // worked are the ones without data.
  expect_whole_picture_bytes(cut.substr(0, cut.size() * 2 / 3), "BMP cut short");
  expect_whole_picture_bytes(cut.substr(0, 54), "BMP without pixels");
}

TEST(PictureStream, DamagedJpegGivesTheWholeRoadBytesOrGoesThatRoad) {
  const std::string good = encode_jpeg(picture(640, 480, PixelMode::RGB, 3), 85, false);
  // Cut short, the library fills in the rest itself: the rows stream as the whole road has them.
  expect_whole_picture_bytes(good.substr(0, good.size() * 3 / 5), "cut JPEG");
  // A second frame header inside the image data stops decoding part-way: the file goes the whole
  // road, which still gives a picture of it.
  std::string twice = good;
  // The baseline frame header of a three-channel JPEG: two marker bytes and a segment of 8 + 3 * 3
  // = 17.
  const std::string sof = good.substr(good.find("\xff\xc0"), 19);
  // Overwrites bytes rather than inserting them, so the length of the file does not change.
  twice.replace(twice.size() / 2, sof.size(), sof);
  EXPECT_FALSE(index_work_from_rows(twice, small_thumb).has_value());
  EXPECT_EQ(decode_image(twice).height, 480);
}

// Runs `work` while `count` threads are lent; the jobs they ran.
int with_lent_threads(int count, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::atomic<int> ran{0};
  std::vector<std::thread> lenders;
  for (int i = 0; i < count; ++i) {
    // Each lender waits for jobs until `done` is set, then adds the number it ran to the shared
    // total.
    lenders.emplace_back([&] { ran += core::lend_thread_until([&] { return done.load(); }); });
  }
  while (core::lent_threads_waiting() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above has seen all `count` threads waiting, so jobs handed off by the work find a
  // taker and the totals do not depend on how fast the threads start.
  work();
  // Set before the wake-up: a thread woken first could still read false and go back to waiting,
  // and the join would not return.
  done = true;
  core::wake_lent_threads();
  for (auto& t : lenders) t.join();
  return ran.load();
}

std::string png_chunk(const std::string& type, const std::string& data) {
  std::string chunk;
  // PNG numbers have their highest byte first. The length counts the data alone, while the
  // checksum covers the type and the data.
  for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>((data.size() >> shift) & 255);
  const std::string body = type + data;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  chunk += body;
  for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>((crc >> shift) & 255);
  return chunk;
}

// The file with its compressed image data cut to `share` of it, in one whole, checked chunk.
std::string png_with_cut_stream(const std::string& file, double share) {
  std::string head = file.substr(0, 8), data;
  // A chunk has 12 bytes besides its data: length, type and checksum, four each. The condition
  // keeps the reads of length and type inside the file.
  for (std::size_t pos = 8; pos + 12 <= file.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data() + pos);
    const std::size_t length = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    const std::string type = file.substr(pos + 4, 4);
    if (type == "IDAT") {
      // The image data of a PNG are one zlib stream that may be split over several chunks, so the
      // parts are joined before the cut.
      data += file.substr(pos + 8, length);
    } else if (type != "IEND") {
      // Other chunks are copied whole with their own checksums. The end chunk is left out because
      // a new one is added after the shortened data.
      head += file.substr(pos, 12 + length);
    }
    pos += 12 + length;
  }
  // The new chunk has a correct length and checksum, so the break shows up only when the data are
  // inflated, after work on the rows may have begun.
  return head + png_chunk("IDAT", data.substr(0, static_cast<std::size_t>(data.size() * share))) +
         png_chunk("IEND", "");
}

TEST(PictureStream, BigPicturesAreWorkedOnLentThreadsWithTheSameBytes) {
  // False tells the caller that nobody took the job.
  EXPECT_FALSE(core::hand_off([] {}));  // nobody lent
  // With a minimum of one pixel, each picture here is big enough to be handed off. The setting
  // outlasts the test, so it is changed again at the end.
  set_hand_off_min_pixels_for_tests(1);
  const std::string png = encode_png(picture(1501, 4103, PixelMode::RGBA, 4), 1);
  // A big PNG is inflated on one lent thread and its rows worked on another; one lent thread
  // takes the inflating first and may take the rows once that is done.
  EXPECT_EQ(with_lent_threads(2, [&] { expect_whole_picture_bytes(png, "PNG, two lent"); }), 2);
  // Timing decides whether the one lent thread gets the second job as well, so the count has a
  // lower limit instead of an exact value.
  EXPECT_GE(with_lent_threads(1, [&] { expect_whole_picture_bytes(png, "PNG, one lent"); }), 1);
  // A JPEG hands off a single job, so the count is exact.
  EXPECT_EQ(with_lent_threads(1, [&] {
              expect_whole_picture_bytes(encode_jpeg(picture(1203, 901, PixelMode::RGB, 4), 90, false),
                                         "lent JPEG");
            }),
            1);
  // Image data that break off part-way on the lent thread: the file goes the whole road.
  const std::string cut = png_with_cut_stream(png, 0.6);
  with_lent_threads(2, [&] { EXPECT_FALSE(index_work_from_rows(cut, small_thumb).has_value()); });
  // The whole road still gives a picture of full width from the same cut file.
  EXPECT_EQ(decode_image(cut).width, 1501);
  set_hand_off_min_pixels_for_tests(0);
  // No lent thread may be left waiting, not even after the stream that broke off.
  EXPECT_EQ(core::lent_threads_waiting(), 0);
}

TEST(PictureStream, StripsOfAnyHeightResizeAsTheWholePicture) {
  const Image rgb = picture(517, 1031, PixelMode::RGB, 5);
  // 1031 rows divide evenly by none of these heights but 1, so the last strip is shorter: strips
  // of 200 end with one of 31.
  const int heights[] = {1, 3, 7, 64, 200};
  for (int strip_rows : heights) {
    StreamingResize resize(rgb.width, rgb.height, PixelMode::RGB, 211, 97);
    // With the width unchanged there is nothing to resize across, which tests the vertical work by
    // itself.
    StreamingResize same_width(rgb.width, rgb.height, PixelMode::RGB, rgb.width, 300);
    StreamingThumbnail thumb(rgb.width, rgb.height, PixelMode::RGB, 60, 90);
    FeatureRowsBuilder rows(rgb.width, rgb.height);
    for (int y = 0; y < rgb.height; y += strip_rows) {
      // The strips are consecutive and do not overlap; the four receivers take the same rows from
      // top to bottom and find the picture's full size in their constructors.
      const Image strip = crop_image(rgb, 0, y, rgb.width, std::min(strip_rows, rgb.height - y));
      resize.add_rows(strip);
      same_width.add_rows(strip);
      thumb.add_rows(strip);
      rows.add_rows(strip);
    }
    EXPECT_EQ(resize.finish().data, resize_lanczos(rgb, 211, 97).data) << strip_rows;
    EXPECT_EQ(same_width.finish().data, resize_lanczos(rgb, rgb.width, 300).data) << strip_rows;
    EXPECT_EQ(thumb.finish().data, resize_thumbnail(rgb, 60, 90).data) << strip_rows;
    const FeatureRows streamed = rows.finish();
    const FeatureRows whole = prepare_feature_rows(rgb);
    EXPECT_EQ(streamed.grey32, whole.grey32) << strip_rows;
    EXPECT_EQ(streamed.grey9, whole.grey9) << strip_rows;
    EXPECT_EQ(streamed.rgb96, whole.rgb96) << strip_rows;
  }
  // Nothing has been added yet, so asking for the result has to throw rather than return a partly
  // filled picture.
  StreamingResize early(10, 10, PixelMode::RGB, 5, 5);
  try {
    early.finish();
    FAIL() << "finished before its rows";
  } catch (const core::Error& e) {
    EXPECT_STREQ(e.what(), "the picture has rows still to come");
  }
}

TEST(PictureStream, FilesTheStreamCannotTakeGoTheWholeRoad) {
  const std::string good = encode_png(picture(300, 200, PixelMode::RGBA, 9), 1);
  const std::string jpeg = encode_jpeg(picture(300, 200, PixelMode::RGB, 9), 90, false);
  // The unchanged files are accepted, so the refusals below come from what was changed in them.
  EXPECT_TRUE(index_work_from_rows(good, small_thumb).has_value());
  EXPECT_TRUE(index_work_from_rows(jpeg, small_thumb).has_value());
  // Cut files (a PNG anywhere, a JPEG before its pixels), another format, a picture no bigger
  // than its thumbnail, files to be turned upright.
  EXPECT_FALSE(index_work_from_rows(good.substr(0, good.size() / 2), small_thumb).has_value());
  EXPECT_FALSE(index_work_from_rows(jpeg.substr(0, 120), small_thumb).has_value());
  EXPECT_FALSE(index_work_from_rows("GIF89a" + std::string(100, '\0'), small_thumb).has_value());
  // This sizing function returns the picture's own size, which leaves the thumbnail nothing to
  // reduce.
  EXPECT_FALSE(index_work_from_rows(good, [](int w, int h) { return std::pair{w, h}; }).has_value());
  // The length is given because the text holds zero bytes, and a plain literal would end at the
  // first of them.
  const std::string exif("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
  const std::string chunk = png_chunk("eXIf", exif);
  // The last 12 bytes are the empty end chunk, so the new chunk goes in just before it.
  const std::string rotated = good.substr(0, good.size() - 12) + chunk + good.substr(good.size() - 12);
  const std::string app1 = "Exif" + std::string(2, '\0') + exif;
  // The segment goes right after the two-byte start marker. Its length counts its own two bytes: 4
  // + 2 + 26 = 32 bytes of content are written as 34.
  const std::string rotated_jpeg = jpeg.substr(0, 2) + "\xff\xe1" +
                                   static_cast<char>((app1.size() + 2) >> 8) +
                                   static_cast<char>((app1.size() + 2) & 255) + app1 + jpeg.substr(2);
  for (const std::string* file : {&rotated, &rotated_jpeg}) {
    // Shows that the decoder finds the orientation in both files, so the stream refuses them for
    // the turn and not because they cannot be read.
    EXPECT_EQ(decode_image(*file).orientation, 6);
    EXPECT_FALSE(index_work_from_rows(*file, small_thumb).has_value());
  }
}

}  // namespace
}  // namespace zuno::imaging
