// Shared helpers of the decoder, Photoshop and design-file tests: a fresh temporary folder per
// test and small pictures and documents built in memory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "imaging/image.hpp"
#include "settings/data_dir.hpp"
#include "support/portable.hpp"

namespace zuno::imaging::testing {

// Builds inputs for the imaging tests: patterned pictures, Photoshop documents and small PDFs in
// memory, and a folder on disk for tests that need files. TempDirTest gives each test its own
// folder, places the data directory inside it and deletes it afterwards. pattern_value defines the
// samples pattern_image fills in, so the expected value at any position can be computed. build_psd
// turns a PsdSpec into bytes with the big-endian writers and packbits_literal; header fields are
// written as given, without checking that they agree with the planes.
inline std::filesystem::path make_temp_dir() {
  return test_support::make_unique_temp_dir("zuno-dec");
}

// A fixture that overrides SetUp or TearDown has to call these as well, SetUp first and TearDown
// last, because dir_ is empty before the one and deleted by the other.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    settings::set_data_dir_for_tests(dir_ / "data");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a folder that cannot be deleted does not fail the
    // test.
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    std::filesystem::path p = dir_ / name;
    core::write_file(p, bytes);
    return p;
  }
  std::filesystem::path dir_;
};

// Pixel (x, y) channel c of the test pattern.
inline std::uint8_t pattern_value(int x, int y, int c) {
  // Values wrap at 256: (7, 0) in channel 0 gives 259 & 255 = 3. Neighbours in x, y or c always
  // differ, so a shifted row or swapped channels show up.
  return static_cast<std::uint8_t>((x * 37 + y * 11 + c * 71) & 255);
}

inline Image pattern_image(int width, int height, PixelMode mode) {
  Image img = make_image(width, height, mode);
  const int bpp = bytes_per_pixel(mode);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < bpp; ++c) img.row(y)[x * bpp + c] = pattern_value(x, y, c);
  return img;
}

// Keeps the low 16 bits and drops the rest without notice, so larger values must go through
// put_be32.
inline void put_be16(std::string& s, unsigned v) {
  s += static_cast<char>((v >> 8) & 255);
  s += static_cast<char>(v & 255);
}
// The high half goes first: 0x01020304 is written as 1, 2, 3, 4.
inline void put_be32(std::string& s, std::uint32_t v) {
  put_be16(s, v >> 16);
  put_be16(s, v & 0xFFFF);
}

struct PsdResource {
  unsigned id;
  std::string data;
};

// A Photoshop document: header, colour-mode data, resources, an empty layer section and the
// merged image data (planes in channel order, each `height` rows of `row_bytes`).
struct PsdSpec {
  // 2 selects the large document form, in which build_psd writes an eight-byte layer section
  // length and four-byte row lengths for RLE.
  int version = 1;
  int channels = 3;
  std::uint32_t width = 4;
  std::uint32_t height = 2;
  int depth = 8;
  int mode = 3;
  std::string colour_data = {};
  std::vector<PsdResource> resources = {};
  // build_psd takes the row length from plane size / height, not from width and depth, so each
  // plane must be a multiple of height, and height must not be 0 when planes are given.
  std::vector<std::string> planes = {};
  bool rle = false;
};

// Wraps the row in PackBits without compressing it: each run of up to 128 bytes follows a byte n -
// 1, which means copy the next n bytes. A row of 130 bytes becomes 127, 128 bytes, 1, 2 bytes, 132
// in all.
inline std::string packbits_literal(const std::string& row) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); i += 128) {
    std::size_t n = std::min<std::size_t>(128, row.size() - i);
    out += static_cast<char>(n - 1);
    out += row.substr(i, n);
  }
  return out;
}

inline std::string build_psd(const PsdSpec& spec) {
  std::string s = "8BPS";
  put_be16(s, spec.version);
  s += std::string(6, '\0');
  put_be16(s, spec.channels);
  put_be32(s, spec.height);
  put_be32(s, spec.width);
  put_be16(s, spec.depth);
  put_be16(s, spec.mode);
  put_be32(s, static_cast<std::uint32_t>(spec.colour_data.size()));
  s += spec.colour_data;
  std::string res;
  for (const auto& r : spec.resources) {
    res += "8BIM";
    put_be16(res, r.id);
    res += std::string(2, '\0');  // empty name, padded
    put_be32(res, static_cast<std::uint32_t>(r.data.size()));
    res += r.data;
    // Resource data is padded to an even length, but the length field keeps the true size: 3 bytes
    // are stored as 4 with length 3.
    if (r.data.size() % 2) res += '\0';
  }
  put_be32(s, static_cast<std::uint32_t>(res.size()));
  s += res;
  // The high half of the eight-byte length; the zero after it is the low half.
  if (spec.version == 2) put_be32(s, 0);
  put_be32(s, 0);  // no layers
  put_be16(s, spec.rle ? 1 : 0);
  std::vector<std::string> rows;
  for (const auto& plane : spec.planes) {
    std::size_t row_bytes = plane.size() / spec.height;
    for (std::uint32_t y = 0; y < spec.height; ++y) rows.push_back(plane.substr(y * row_bytes, row_bytes));
  }
  if (spec.rle) {
    std::vector<std::string> packed;
    for (const auto& r : rows) packed.push_back(packbits_literal(r));
    // The lengths of all rows in all planes form one table ahead of the first packed row, so every
    // row is packed before any is written.
    for (const auto& p : packed) {
      if (spec.version == 2) put_be32(s, static_cast<std::uint32_t>(p.size()));
      else put_be16(s, static_cast<unsigned>(p.size()));
    }
    for (const auto& p : packed) s += p;
  } else {
    for (const auto& r : rows) s += r;
  }
  return s;
}

}  // namespace zuno::imaging::testing

namespace zuno::imaging::testing {

// A one-page PDF (Illustrator files are PDF-compatible) of `width` x `height` points whose left
// half is blue; `pages` false leaves the page tree empty.
inline std::string simple_pdf(int width, int height, bool pages = true) {
  // Object numbers are index + 1, and references such as 3 0 R depend on this order. With pages
  // false, objects 3 and 4 are still written, but the page tree does not lead to them.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      pages ? "<< /Type /Pages /Kids [3 0 R] /Count 1 >>" : "<< /Type /Pages /Kids [] /Count 0 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
          std::to_string(height) + "] /Contents 4 0 R >>",
  };
  // Sets the fill colour to blue and fills a rectangle from the origin; the halving is integer
  // division, so a width of 5 fills 2 points.
  const std::string content = "0 0 1 rg 0 0 " + std::to_string(width / 2) + " " + std::to_string(height) + " re f\n";
  objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, because the table needs the offset of its first byte.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[32];
    // A table entry must be exactly 20 bytes, which ten padded digits, the five-digit generation
    // and the space before the newline give.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Files in `dir` whose names start with `prefix`.
inline int count_files_with_prefix(const std::filesystem::path& dir, const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  // A folder that does not exist counts as 0, since the error_code form does not throw.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

}  // namespace zuno::imaging::testing
