// Opening library files: raster files directly, design files by their cheapest picture, and the
// exact messages of each failing branch.
#include "imaging/open_image.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "imaging/ai_render.hpp"
#include "imaging/decode_test_support.hpp"
#include "imaging/design_preview.hpp"
#include "imaging/encode.hpp"

namespace zuno::imaging {
namespace {

using testing::build_psd;
using testing::pattern_image;
using testing::PsdSpec;
using testing::simple_pdf;

class OpenImage : public testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base class sets up first and, in TearDown, is torn down last, so the worker setting
    // changes only while the fixture's own folder exists.
    TempDirTest::SetUp();
    set_ai_worker_executable_for_tests(ZUNO_EXE_PATH);
  }
  void TearDown() override {
    set_ai_worker_executable_for_tests("");
    TempDirTest::TearDown();
  }
  std::string psd(int width, int height, bool thumbnail) {
    // One byte per pixel in each of the three planes.
    const std::size_t n = static_cast<std::size_t>(width) * height;
    PsdSpec spec{.width = static_cast<std::uint32_t>(width), .height = static_cast<std::uint32_t>(height),
                 .planes = {std::string(n, 'a'), std::string(n, 'b'), std::string(n, 'c')}};
    // The embedded picture is 8 by 5 whatever the size of the document, so the size of the opened
    // image tells which of the two was used.
    if (thumbnail)
      spec.resources.push_back({1036, std::string(28, '\0') + encode_jpeg(pattern_image(8, 5, PixelMode::RGB), 80, false)});
    return build_psd(spec);
  }
};

std::pair<core::ErrorKind, std::string> failure(const std::filesystem::path& path, bool generate) {
  try {
    open_searchable_image(path, generate);
  } catch (const core::Error& e) {
    return {e.kind(), e.what()};
  }
  // Opening without an error gives a pair that no test expects, so an unwanted success fails the
  // comparison and shows as "opened".
  return {core::ErrorKind::internal, "opened"};
}

TEST_F(OpenImage, DesignFilesByTheirCheapestPicture) {
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    std::pair<int, int> size;
  };
  // The sizes tell the roads apart: 40 by 20 with a thumbnail opens as 8 by 5, without one at full
  // size. Content counts over the name in both directions, for a PSD named .dat and a JPEG named
  // .psd. The AI page of 200 by 100 comes out four times as large each way.
  const std::vector<Case> cases = {
      {"raster", "a.png", encode_png(pattern_image(5, 3, PixelMode::RGB)), {5, 3}},
      {"embedded thumbnail", "b.psd", psd(40, 20, true), {8, 5}},
      {"composite", "c.psb", psd(40, 20, false), {40, 20}},
      {"signature under another name", "d.dat", psd(30, 10, false), {30, 10}},
      {"JPEG named .psd", "e.psd", encode_jpeg(pattern_image(12, 6, PixelMode::RGB), 80, false), {12, 6}},
      {"AI through the render child", "f.ai", simple_pdf(200, 100), {800, 400}},
  };
  for (const auto& c : cases) {
    // Without a renderer this one case is left out and the others still run.
    if (c.file == "f.ai" && !ai_renderer_available()) continue;
    Image image = open_searchable_image(write(c.file, c.bytes));
    EXPECT_EQ(std::make_pair(image.width, image.height), c.size) << c.name;
  }
}

TEST_F(OpenImage, FailingBranchesAndTheirMessages) {
  auto text = write("notes.png", "not a picture");
  EXPECT_EQ(failure(text, true),
            std::make_pair(core::ErrorKind::undecodable, "cannot identify image file '" + text.string() + "'"));
  // With generation off, a design file without a cached preview is refused even when it carries a
  // thumbnail of its own. The second file shows that the content decides, not the .png name.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"a.psd", psd(4, 2, true)}, {"psd-data.png", psd(4, 2, true)}, {"b.ai", simple_pdf(10, 10)}}) {
    auto path = write(name, bytes);
    EXPECT_EQ(failure(path, false), std::make_pair(core::ErrorKind::not_found, "设计文件还没有预览图：" + path.string()))
        << name;
  }
  // With generation on, AI and PSD failures share one error kind but have different messages.
  auto broken_ai = write("broken.ai", "not a document");
  EXPECT_EQ(failure(broken_ai, true),
            std::make_pair(core::ErrorKind::render_failed, "无法渲染 AI 文件：" + broken_ai.string()));
  // The text has the PSD signature but, at 21 bytes, ends before the 26-byte header is complete.
  auto broken_psd = write("broken.psd", "8BPS and nothing else");
  EXPECT_EQ(failure(broken_psd, true),
            std::make_pair(core::ErrorKind::render_failed, "无法生成预览图：" + broken_psd.string()));
}

TEST_F(OpenImage, WithoutRenderingOnlyTheCachedPreviewServes) {
  auto path = write("a.psd", psd(4, 2, false));
  // The cache path depends on the file's version as well as its name, so the file has to be
  // written first; a later change to it would lead to another path.
  const auto preview = cached_preview_path(path, *read_file_version(path));
  std::filesystem::create_directories(preview.parent_path());
  // The preview is 9 by 7 while the document is 4 by 2, so the size checked below can come only
  // from the cache.
  core::write_file(preview, encode_png(pattern_image(9, 7, PixelMode::RGB)));
  Image image = open_searchable_image(path, false);
  EXPECT_EQ(std::make_pair(image.width, image.height), std::make_pair(9, 7));
}

}  // namespace
}  // namespace zuno::imaging
