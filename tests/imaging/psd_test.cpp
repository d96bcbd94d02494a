// Photoshop documents: header, embedded thumbnail walk, the composite reader on every colour
// mode and on hostile lengths, and the composite picture with its fallback and resizing.
#include "imaging/psd.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "imaging/decode_test_support.hpp"
#include "imaging/encode.hpp"
#include "imaging/memory_budget.hpp"

namespace zuno::imaging {
namespace {

using testing::build_psd;
using testing::pattern_image;
using testing::PsdSpec;

// Builds small Photoshop documents in memory and checks what the readers make of them. A PsdSpec
// gives the header fields, the resources and one byte string per channel; build_psd turns it into
// bytes. These go straight to the composite reader through composite_of or, for the functions that
// take a path, into a file through write(), which this fixture supplies along with dir_. Broken
// documents are mostly made by changing one thing in a working one, so a failing case points at
// that change.
class PsdFile : public testing::TempDirTest {};

std::string jpeg_thumbnail(int w, int h) { return encode_jpeg(pattern_image(w, h, PixelMode::RGB), 80, false); }

// The reader gets a view of the string's own bytes, and an empty optional stands for a document it
// refused.
std::optional<Image> composite_of(const std::string& bytes) {
  return read_psd_composite(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// spec.planes holds the channels one after another, while pixels holds the expected result
// interleaved: planes 10 20, 30 40 and 50 60 must come out as 10 30 50 20 40 60.
struct CompositeCase {
  const char* name;
  PsdSpec spec;
  PixelMode mode;
  std::vector<std::uint8_t> pixels;
};

std::string be16s(std::initializer_list<unsigned> values) {
  std::string s;
  for (unsigned v : values) testing::put_be16(s, v);
  return s;
}

std::string floats(std::initializer_list<float> values) {
  std::string s;
  for (float f : values) {
    std::uint32_t bits;
    // Copies the bit pattern, where a cast would convert the value: 1.0f is stored as 0x3F800000,
    // not as 1.
    std::memcpy(&bits, &f, 4);
    testing::put_be32(s, bits);
  }
  return s;
}

TEST(Psd, CompositeOfEveryColourMode) {
  std::string palette(768, '\0');
  // The palette is planar, 256 reds, then 256 greens, then 256 blues, so entry 1 becomes (10, 20,
  // 30) and entry 0 stays black.
  palette[1] = 10, palette[256 + 1] = 20, palette[512 + 1] = 30;
  // Deeper samples must be scaled to 8 bits: 0x1234 keeps its high byte 0x12, and 0.5f becomes
  // 127.5, rounded to 128. In the CMYK case the second pixel has 0 in the last plane alone, which
  // means full black ink, so it turns black although the other three inks are absent. The bitmap
  // byte 0x80 holds the bits 1 and 0 for its two pixels, hence 0 and 255. Multichannel keeps only
  // the first plane.
  const std::vector<CompositeCase> cases = {
      {"rgb raw", {.channels = 3, .width = 2, .height = 1, .planes = {"\x10\x20", "\x30\x40", "\x50\x60"}},
       PixelMode::RGB, {0x10, 0x30, 0x50, 0x20, 0x40, 0x60}},
      {"rgb+alpha rle",
       {.channels = 4, .width = 2, .height = 1, .planes = {"\x10\x20", "\x30\x40", "\x50\x60", "\x00\x01"}, .rle = true},
       PixelMode::RGB, {0x10, 0x30, 0x50, 0x20, 0x40, 0x60}},
      {"grey 16-bit psb rle",
       {.version = 2, .channels = 1, .width = 2, .height = 1, .depth = 16, .mode = 1,
        .planes = {be16s({0x1234, 0xFF00})}, .rle = true},
       PixelMode::L, {0x12, 0xFF}},
      {"grey 32-bit float",
       {.channels = 1, .width = 2, .height = 1, .depth = 32, .mode = 1, .planes = {floats({1.0f, 0.5f})}},
       PixelMode::L, {255, 128}},
      {"cmyk, 255 = no ink",
       {.channels = 4, .width = 2, .height = 1, .mode = 4,
        .planes = {"\xff\xff", "\xff\xff", "\xff\xff", std::string("\xff\x00", 2)}},
       PixelMode::RGB, {255, 255, 255, 0, 0, 0}},
      {"indexed", {.channels = 1, .width = 2, .height = 1, .mode = 2, .colour_data = palette,
                   .planes = {std::string("\x01\x00", 2)}},
       PixelMode::RGB, {10, 20, 30, 0, 0, 0}},
      {"bitmap, 1 = black", {.channels = 1, .width = 2, .height = 1, .depth = 1, .mode = 0, .planes = {"\x80"}},
       PixelMode::L, {0, 255}},
      {"lab", {.channels = 3, .width = 2, .height = 1, .mode = 9,
               .planes = {std::string("\xff\x00", 2), "\x80\x80", "\x80\x80"}},
       PixelMode::RGB, {255, 255, 255, 0, 0, 0}},
      {"multichannel as grey", {.channels = 2, .width = 2, .height = 1, .mode = 7, .planes = {"\x07\x09", "\x01\x02"}},
       PixelMode::L, {7, 9}},
      {"duotone as grey", {.channels = 1, .width = 1, .height = 2, .mode = 8, .planes = {"\x05\x06"}},
       PixelMode::L, {5, 6}},
  };
  for (const auto& c : cases) {
    auto image = composite_of(build_psd(c.spec));
    // Has to be an ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->mode, c.mode) << c.name;
    EXPECT_EQ(image->data, c.pixels) << c.name;
  }
}

TEST(Psd, HostileOrBrokenDocumentsGiveNothing) {
  PsdSpec ok{.channels = 3, .width = 2, .height = 1, .planes = {"\x10\x20", "\x30\x40", "\x50\x60"}};
  const std::string good = build_psd(ok);
  PsdSpec huge = ok;
  // Only the claimed size grows, to 2.7 billion bytes over three channels; the planes still hold
  // six bytes.
  huge.width = huge.height = 30000;
  PsdSpec version3 = ok;
  version3.version = 3;
  std::string zip = good;
  // The six plane bytes end the document, so the seventh byte from the end is the low byte of the
  // big-endian compression word.
  zip[zip.size() - 7] = 2;  // compression word just before the pixel data
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"header only", good.substr(0, 26)},
      {"huge header, little data", build_psd(huge)},
      {"unknown version", build_psd(version3)},
      {"zip compression", zip},
      {"not photoshop", "GIF89a" + std::string(40, '\0')},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(composite_of(bytes)) << name;
    // A refusal must also give back whatever was reserved in the memory budget, or later decodes
    // would find less room.
    EXPECT_EQ(decode_memory_in_use(), 0u) << name;
  }
}

TEST(Psd, CompositeCutShortKeepsWhatItHas) {
  PsdSpec spec{.channels = 3, .width = 2, .height = 1, .planes = {"\x10\x20", "\x30\x40", "\x50\x60"}};
  std::string bytes = build_psd(spec);
  // Planes are stored one after another, so losing the last two bytes loses the whole blue plane:
  // red and green stay and blue reads as 0.
  auto image = composite_of(bytes.substr(0, bytes.size() - 2));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->data, (std::vector<std::uint8_t>{0x10, 0x30, 0, 0x20, 0x40, 0}));
}

TEST_F(PsdFile, SignatureAndDimensions) {
  PsdSpec spec{.width = 7, .height = 3, .planes = {std::string(21, 'a'), std::string(21, 'b'), std::string(21, 'c')}};
  // The .bin name shows that the signature is looked for in the content; b.psd below is the
  // reverse, a matching name over plain text.
  auto path = write("a.bin", build_psd(spec));
  EXPECT_TRUE(has_photoshop_signature(path));
  EXPECT_EQ(read_photoshop_dimensions(path), std::make_pair(7, 3));
  spec.width = 0;
  EXPECT_FALSE(read_photoshop_dimensions(write("zero.psd", build_psd(spec))));
  auto text = write("b.psd", "not a photoshop file at all, long enough");
  EXPECT_FALSE(has_photoshop_signature(text));
  EXPECT_FALSE(read_photoshop_dimensions(text));
  EXPECT_FALSE(has_photoshop_signature(dir_ / "missing.psd"));
}

TEST_F(PsdFile, EmbeddedThumbnailWalk) {
  // A thumbnail resource carries 28 bytes of fields before its JPEG data; zeros are enough here.
  const std::string header(28, '\0');
  const std::string jpeg = jpeg_thumbnail(6, 4);
  auto doc = [&](std::vector<testing::PsdResource> resources) {
    PsdSpec spec{.width = 2, .height = 1, .planes = {"ab", "cd", "ef"}};
    spec.resources = std::move(resources);
    return build_psd(spec);
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool found;
  };
  std::string overlong = doc({{1005, "xyz"}, {1036, header + jpeg}});
  // The thumbnail block claims more bytes than the resources section holds.
  const std::size_t size_at = 26 + 4 + 4 + 16 + 8;
  // Offset 58 is the top byte of the second block's size: 26 for the header, 4 for the empty
  // colour data's length, 4 for the resources length, 16 for the first block (12 of fields, 3 of
  // data, 1 of padding), then 8 for signature, id and name. With 0x7f there the block claims over
  // 2 billion bytes.
  overlong[size_at] = 0x7f;
  // The odd-sized block checks that the walk skips the padding byte. A first thumbnail that is not
  // JPEG ends the search, even though a good 1036 block follows.
  const std::vector<Case> cases = {
      {"1036 after an odd-sized block", doc({{1005, "xyz"}, {1036, header + jpeg}}), true},
      {"1033", doc({{1033, header + jpeg}}), true},
      {"first thumbnail not JPEG", doc({{1033, header + "PNG?"}, {1036, header + jpeg}}), false},
      {"shorter than its header", doc({{1036, "tiny"}}), false},
      {"no thumbnail", doc({{1005, "xyz"}}), false},
      {"block past the section", overlong, false},
  };
  for (const auto& c : cases) {
    auto image = embedded_design_image(write("t.psd", c.bytes));
    EXPECT_EQ(image.has_value(), c.found) << c.name;
    if (image) {
      // The document itself is 2 x 1, so 6 x 4 proves that the picture came from the thumbnail.
      EXPECT_EQ(std::make_pair(image->width, image->height), std::make_pair(6, 4)) << c.name;
    }
  }
  EXPECT_FALSE(embedded_design_image(write("t.txt", "8BPX plain text")));
}

TEST_F(PsdFile, CompositePictureFallsBackAndShrinks) {
  // A JPEG that only claims to be a Photoshop file by its name.
  auto jpeg = write("photo.psd", encode_jpeg(pattern_image(20, 10, PixelMode::RGB), 90, false));
  auto picture = render_psd_composite(jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 20);
  // Wider than the limit: 3200 x 5 becomes 1600 x round(2.5) = 1600 x 2.
  PsdSpec wide{.channels = 3, .width = 3200, .height = 5,
               .planes = {std::string(16000, '\x40'), std::string(16000, '\x80'), std::string(16000, '\xc0')}};
  auto shrunk = render_psd_composite(write("wide.psd", build_psd(wide)));
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(shrunk->mode, PixelMode::RGB);
  EXPECT_EQ(std::make_pair(shrunk->width, shrunk->height), std::make_pair(1600, 2));
  EXPECT_EQ(shrunk->data[0], 0x40);
  // A palette picture from the general decoder arrives as RGB.
  Image p = pattern_image(4, 4, PixelMode::L);
  // L and P both use one byte per pixel, so the grey samples now serve as palette indices.
  p.mode = PixelMode::P;
  // With 200 in all 256 four-byte entries, the expected colour does not depend on the pattern's
  // indices.
  p.palette.assign(256 * 4, 200);
  auto converted = render_psd_composite(write("palette.psd", encode_png(p)));
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->mode, PixelMode::RGB);
  EXPECT_EQ(converted->data[0], 200);
  EXPECT_FALSE(render_psd_composite(write("junk.psd", "junk")));
}

}  // namespace
}  // namespace zuno::imaging
