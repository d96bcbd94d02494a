// The design preview cache and its renderers: the AI child, sips, Quick Look and our composite
// reader, each writing through a temporary name so that no partial preview is ever valid.
#include "imaging/design_preview.hpp"

#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "imaging/ai_render.hpp"
#include "imaging/encode.hpp"
#include "imaging/psd.hpp"
#include "library/cache_locations.hpp"
#include "library/cache_names.hpp"

namespace zuno::imaging {

namespace fs = std::filesystem;

namespace {

// Finds or makes a PNG preview of a design file, stored under a name that depends on the file's
// path, size and modification time. Renderers write to a temporary place inside the preview's
// folder and rename the result into position only after they succeed, so a half-written picture
// does not appear under the final name. render_design_preview checks the cache first, then tries
// the renderers for that file type in turn and throws when none succeeds. The mutex guards the
// tool override.
std::mutex tools_mutex;
// Null means that the native tools are in use.
std::shared_ptr<DesignPreviewTools> tools_override;

// Returns a shared_ptr by value, so a renderer keeps its tools alive even if the override is
// replaced while it runs. The lock covers only that copy, not the tool run.
std::shared_ptr<DesignPreviewTools> preview_tools() {
  {
    std::lock_guard lock(tools_mutex);
    if (tools_override) return tools_override;
  }
  return native_design_preview_tools();
}

bool is_design_extension(const fs::path& path) {
  const std::string suffix = core::path_suffix_lower(path.string());
  return suffix == ".psd" || suffix == ".psb" || suffix == ".ai";
}

// Goes into temporary file names so that two processes, or two threads of one process, rendering
// the same preview do not write to the same file.
std::string process_and_thread() {
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

bool non_empty_file(const fs::path& path) {
  std::error_code ec;
  // The error check comes last because file_size reports failure as the largest possible value,
  // which would pass the test against zero.
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw for a missing file, the normal case once a rename has
  // moved the temporary file away.
  fs::remove(path, ec);
}

// Moves a finished temporary file onto the preview and counts it.
bool move_into_place(const fs::path& temp, const fs::path& preview) {
  std::error_code ec;
  // The temporary file lies under the preview's own folder, so this is a rename within one file
  // system and replaces an older preview in one step.
  fs::rename(temp, preview, ec);
  if (ec) return false;
  library::note_cache_file_created("previews");
  return true;
}

// Saves a rendered picture as the preview (through a temporary name in the same folder).
bool save_preview_png(const Image& picture, const fs::path& preview) {
  const fs::path temp =
      preview.parent_path() / (".tmp-" + preview.stem().string() + "-" + process_and_thread() + ".png");
  try {
    core::write_file(temp, encode_png(picture));
    if (move_into_place(temp, preview)) return true;
  } catch (const std::exception&) {
  }
  // Reached both when encoding or writing threw and when the rename failed, so no temporary file
  // is left from either.
  remove_quietly(temp);
  return false;
}

[[noreturn]] void cannot_render(const fs::path& path) {
  throw core::Error(core::ErrorKind::render_failed, "无法生成预览图：" + path.string());
}

}  // namespace

void set_design_preview_tools_for_tests(std::shared_ptr<DesignPreviewTools> tools) {
  std::lock_guard lock(tools_mutex);
  // Takes effect at the next preview_tools call; a render already under way finishes with the
  // tools it holds.
  tools_override = std::move(tools);
}

std::optional<FileVersion> read_file_version(const fs::path& path) {
  auto st = core::stat_path(path);
  if (!st) return std::nullopt;
  return FileVersion{st->size, st->mtime_ns};
}

fs::path cached_preview_path(const fs::path& path, const FileVersion& version) {
  return library::preview_path(path.string(), version.size, version.mtime_ns);
}

std::optional<fs::path> cached_design_preview_path_if_exists(const fs::path& path,
                                                             const std::optional<FileVersion>& version) {
  if (!is_design_extension(path)) return std::nullopt;
  // A version passed in is used without a stat, so it decides which preview is looked up even if
  // the file has changed since.
  std::optional<FileVersion> v = version ? version : read_file_version(path);
  if (!v) return std::nullopt;
  fs::path preview = cached_preview_path(path, *v);
  if (!library::cache_file_valid(preview)) return std::nullopt;
  return preview;
}

bool render_preview_with_sips(const fs::path& path, const fs::path& preview) {
  auto tools = preview_tools();
  std::optional<std::string> sips = tools->find_tool("sips");
  if (!sips) return false;
  const fs::path temp = preview.parent_path() /
                        (".tmp-sips-" + preview.stem().string() + "-" + process_and_thread() + ".png");
  bool ok = false;
  try {
    fs::create_directories(preview.parent_path());
    core::ProcessResult r =
        tools->run_tool({*sips, "-s", "format", "png", path.string(), "--out", temp.string()}, 90);
    // The order matters: the rename runs only after the tool started, ended in time with code 0
    // and left a non-empty file. A tool that reports success but writes nothing counts as a
    // failure.
    ok = r.started && !r.timed_out && r.exit_code == 0 && non_empty_file(temp) && move_into_place(temp, preview);
  } catch (const std::exception&) {
    // Failures become false rather than an exception, which lets render_design_preview go on to
    // the next renderer.
    ok = false;
  }
  remove_quietly(temp);
  return ok;
}

bool render_preview_with_quicklook(const fs::path& path, const fs::path& preview) {
  auto tools = preview_tools();
  std::optional<std::string> qlmanage = tools->find_tool("qlmanage");
  if (!qlmanage) return false;
  const fs::path folder = preview.parent_path() / (".tmp-" + preview.stem().string());
  bool ok = false;
  std::error_code ec;
  try {
    // Pictures left by an interrupted run would otherwise compete in the search for the largest
    // PNG below.
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    core::ProcessResult r = tools->run_tool(
        {*qlmanage, "-t", "-s", "1400", "-o", folder.string(), path.string()}, 20);
    if (r.started && !r.timed_out && r.exit_code == 0) {
      // The tool is given a folder, not a file name, so the result is found by looking. With PNGs
      // of 40,000 and 900,000 bytes the second is taken; an entry whose size cannot be read is
      // passed over.
      fs::path largest;
      std::uintmax_t largest_size = 0;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (core::path_suffix_lower(entry.path().string()) != ".png") continue;
        std::error_code size_ec;
        std::uintmax_t size = entry.file_size(size_ec);
        if (size_ec) continue;
        if (largest.empty() || size > largest_size) largest = entry.path(), largest_size = size;
      }
      ok = !largest.empty() && move_into_place(largest, preview);
    }
  } catch (const std::exception&) {
    ok = false;
  }
  // Runs after the chosen picture has been moved out, and clears whatever else the tool wrote.
  fs::remove_all(folder, ec);
  return ok;
}

std::optional<fs::path> design_preview_via_sips(const fs::path& path, int max_width) {
  auto tools = preview_tools();
  std::optional<std::string> sips = tools->find_tool("sips");
  if (!sips) return std::nullopt;
  std::optional<FileVersion> version = read_file_version(path);
  if (!version) return std::nullopt;
  const fs::path preview = cached_preview_path(path, *version);
  // The cache name does not include the width, so a preview made at 1400 also answers a request
  // for 800.
  if (library::cache_file_valid(preview)) return preview;
  const fs::path temp = preview.parent_path() /
                        (".tmp-sips-" + preview.stem().string() + "-" + process_and_thread() + ".png");
  bool ok = false;
  try {
    fs::create_directories(preview.parent_path());
    core::ProcessResult r = tools->run_tool({*sips, "-s", "format", "png", "--resampleWidth",
                                             std::to_string(max_width), path.string(), "--out",
                                             temp.string()},
                                            180);
    ok = r.started && !r.timed_out && r.exit_code == 0 && non_empty_file(temp) && move_into_place(temp, preview);
  } catch (const std::exception&) {
    ok = false;
  }
  remove_quietly(temp);
  if (!ok) return std::nullopt;
  return preview;
}

fs::path render_design_preview(const fs::path& path) {
  std::optional<FileVersion> version = read_file_version(path);
  if (!version)
    throw core::Error(core::ErrorKind::not_found,
                      "[Errno 2] No such file or directory: '" + path.string() + "'");
  const fs::path preview = cached_preview_path(path, *version);
  if (library::cache_file_valid(preview)) return preview;
  try {
    fs::create_directories(preview.parent_path());
  } catch (const std::exception&) {
    // A cache folder that cannot be created is reported as a failed render, the same error callers
    // get when the renderers fail.
    cannot_render(path);
  }
  // AI files have a single renderer: if it gives no picture or the save fails, the call throws
  // without trying sips or Quick Look.
  if (core::path_suffix_lower(path.string()) == ".ai") {
    std::optional<Image> picture = render_ai_image(path, 1400);
    if (picture && save_preview_png(*picture, preview)) return preview;
    cannot_render(path);
  }
  // Each renderer puts its own result in place, so the first success ends the search. Only the
  // composite reader returns pixels that still have to be saved.
  if (render_preview_with_sips(path, preview)) return preview;
  if (render_preview_with_quicklook(path, preview)) return preview;
  std::optional<Image> composite = render_psd_composite(path, 1400);
  if (composite && save_preview_png(*composite, preview)) return preview;
  cannot_render(path);
}

}  // namespace zuno::imaging
