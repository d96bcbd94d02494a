// The design preview cache: names by file version, the AI and composite renderers, the macOS
// tools behind their interface, and temporary files.
#include "imaging/design_preview.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/error.hpp"
#include "imaging/ai_render.hpp"
#include "imaging/decode.hpp"
#include "imaging/decode_test_support.hpp"
#include "imaging/encode.hpp"

namespace zuno::imaging {
namespace {

using testing::build_psd;
using testing::count_files_with_prefix;
using testing::pattern_image;
using testing::PsdSpec;
using testing::simple_pdf;

// Stands for sips and qlmanage: writes a PNG of the given width where the tool would.
class FakeTools : public DesignPreviewTools {
 public:
  // The tools find_tool reports as installed; a test switches them between renders to choose the
  // path taken.
  bool sips = false, qlmanage = false;
  // Returned by every run. The pictures are written even when it is not 0, so a failing run still
  // leaves output that the caller has to discard.
  int exit_code = 0;
  // The command lines in order, each with the timeout in whole seconds added as an extra last
  // element; back() of an entry is thus the timeout, not an argument.
  std::vector<std::vector<std::string>> calls;
  std::optional<std::string> find_tool(std::string_view name) override {
    if ((name == "sips" && sips) || (name == "qlmanage" && qlmanage)) return "/fake/" + std::string(name);
    return std::nullopt;
  }
  core::ProcessResult run_tool(const std::vector<std::string>& argv, double timeout_sec) override {
    calls.push_back(argv);
    calls.back().push_back(std::to_string(static_cast<int>(timeout_sec)));
    if (argv[0] == "/fake/sips") {
      // The output path is the argument after --out; the fake relies on that option being present,
      // as out + 1 would otherwise run past the end.
      auto out = std::find(argv.begin(), argv.end(), "--out");
      core::write_file(*(out + 1), encode_png(pattern_image(11, 3, PixelMode::RGB)));
    } else {
      // Any other tool is treated as qlmanage, with its output folder as the sixth element of
      // argv. Two pictures of different size show whether the caller picks the larger.
      const std::filesystem::path folder = argv[5];
      core::write_file(folder / "small.png", encode_png(pattern_image(2, 2, PixelMode::RGB)));
      core::write_file(folder / "large.png", encode_png(pattern_image(60, 30, PixelMode::RGB)));
    }
    core::ProcessResult r;
    r.started = true;
    r.exit_code = exit_code;
    return r;
  }
};

// Adds the AI worker program to the temporary folder fixture. The worker path and the preview
// tools are global overrides, so TearDown clears both, even when a test set no tools, before the
// folder goes.
class DesignPreview : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    set_ai_worker_executable_for_tests(ZUNO_EXE_PATH);
  }
  void TearDown() override {
    set_design_preview_tools_for_tests(nullptr);
    set_ai_worker_executable_for_tests("");
    TempDirTest::TearDown();
  }
  std::filesystem::path psd_file(const std::string& name, std::uint32_t width) {
    // One byte per sample and two rows, so each of the three planes is width * 2 bytes, matching
    // the default depth of 8 and 3 channels.
    const std::size_t n = width * 2;
    PsdSpec spec{.width = width, .height = 2, .planes = {std::string(n, 'a'), std::string(n, 'b'), std::string(n, 'c')}};
    return write(name, build_psd(spec));
  }
  // Reads the size by decoding the file, so a preview that is no readable picture fails the test.
  static std::pair<int, int> size_of(const std::filesystem::path& png) {
    Image image = decode_image_file(png);
    return {image.width, image.height};
  }
};

TEST_F(DesignPreview, ComposedPreviewIsCachedByFileVersion) {
  auto path = psd_file("wide.psd", 2800);
  EXPECT_FALSE(cached_design_preview_path_if_exists(path));
  const auto preview = render_design_preview(path);
  // The path depends on the source and its file version, which lets a later lookup find the
  // preview without rendering.
  EXPECT_EQ(preview, cached_preview_path(path, *read_file_version(path)));
  EXPECT_EQ(preview.extension(), ".png");
  // 2800 x 2 is halved to the preview width of 1400, which leaves a height of 1.
  EXPECT_EQ(size_of(preview), std::make_pair(1400, 1));
  EXPECT_EQ(cached_design_preview_path_if_exists(path), preview);
  EXPECT_EQ(count_files_with_prefix(preview.parent_path(), ".tmp-"), 0);
  // A zero-byte preview counts as missing and is made again.
  core::write_file(preview, "");
  EXPECT_FALSE(cached_design_preview_path_if_exists(path));
  EXPECT_EQ(render_design_preview(path), preview);
  EXPECT_GT(std::filesystem::file_size(preview), 0u);
  // Only design extensions have previews.
  auto renamed = dir_ / "wide.png";
  std::filesystem::copy_file(path, renamed);
  // The bytes are the same as in wide.psd; the extension alone rules the file out.
  EXPECT_FALSE(cached_design_preview_path_if_exists(renamed));
}

TEST_F(DesignPreview, AiPreviewAndFailures) {
  // Without the renderer only the successful case is left out; the failures below are checked
  // either way.
  if (ai_renderer_available()) {
    auto ai = write("a.ai", simple_pdf(200, 100));
    // 200 x 100 points are enlarged seven times to reach the preview width of 1400.
    EXPECT_EQ(size_of(render_design_preview(ai)), std::make_pair(1400, 700));
  }
  for (const char* name : {"junk.ai", "junk.psd"}) {
    auto path = write(name, "neither document nor picture");
    try {
      render_design_preview(path);
      FAIL() << name;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::render_failed);
      EXPECT_EQ(std::string(e.what()), "无法生成预览图：" + path.string());
    }
  }
}

TEST_F(DesignPreview, MacToolsComeFirstWhenPresent) {
  auto tools = std::make_shared<FakeTools>();
  set_design_preview_tools_for_tests(tools);
  auto path = psd_file("a.psd", 40);

  tools->sips = true;
  const auto preview = render_design_preview(path);
  // 11 x 3 is the size the fake draws for sips, so the preview came from the tool and not from the
  // composite in the file.
  EXPECT_EQ(size_of(preview), std::make_pair(11, 3));
  ASSERT_EQ(tools->calls.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(tools->calls[0].begin(), tools->calls[0].begin() + 5),
            (std::vector<std::string>{"/fake/sips", "-s", "format", "png", path.string()}));
  EXPECT_EQ(tools->calls[0].back(), "90");
  EXPECT_EQ(design_preview_via_sips(path), preview);  // a valid preview of any width serves

  // sips failing: Quick Look's largest picture is taken and its folder removed.
  std::filesystem::remove(preview);
  tools->exit_code = 0;
  tools->sips = false;
  tools->qlmanage = true;
  // 60 x 30 is the larger of the two pictures the fake leaves for Quick Look.
  EXPECT_EQ(size_of(render_design_preview(path)), std::make_pair(60, 30));
  EXPECT_EQ(tools->calls.back()[1], "-t");
  EXPECT_EQ(tools->calls.back().back(), "20");
  EXPECT_EQ(count_files_with_prefix(preview.parent_path(), ".tmp-"), 0);

  // The resampling conversion, and a failing tool leaving nothing behind.
  std::filesystem::remove(preview);
  tools->sips = true;
  ASSERT_TRUE(design_preview_via_sips(path, 900));
  EXPECT_EQ(tools->calls.back()[4], "--resampleWidth");
  EXPECT_EQ(tools->calls.back()[5], "900");
  EXPECT_EQ(tools->calls.back().back(), "180");
  // A valid cached preview would be returned without running the tool, so it has to go before the
  // failure can be seen.
  std::filesystem::remove(preview);
  // The fake still writes a PNG but reports failure, so the exit code has to decide, and both
  // calls must clear away their temporary output.
  tools->exit_code = 1;
  EXPECT_FALSE(design_preview_via_sips(path));
  EXPECT_FALSE(render_preview_with_sips(path, preview));
  EXPECT_EQ(count_files_with_prefix(preview.parent_path(), ".tmp-"), 0);
}

TEST_F(DesignPreview, WithoutMacToolsNoSipsPreview) {
  EXPECT_FALSE(design_preview_via_sips(psd_file("a.psd", 4)));
}

}  // namespace
}  // namespace zuno::imaging
