// Rendered previews of design files (PSD, PSB, AI) in the preview cache, named by file version so
// that each document is rendered once, and the macOS tools that can render them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

namespace zuno::imaging {

// The version of a file that its cache names depend on.
struct FileVersion {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// Size and modification time from stat; nothing when the file cannot be read.
std::optional<FileVersion> read_file_version(const std::filesystem::path& path);

// Where the preview of that file version lives: {previews of its cache root}/{digest}.png.
std::filesystem::path cached_preview_path(const std::filesystem::path& path, const FileVersion& version);

// The valid (existing, non-empty) cached preview; only for files with a design extension.
// `version` saves the stat call when the caller has it.
std::optional<std::filesystem::path> cached_design_preview_path_if_exists(
    const std::filesystem::path& path, const std::optional<FileVersion>& version = std::nullopt);

// The cached preview PNG, rendered now when missing: AI files through the render child at width
// 1400; other design files through sips, Quick Look, then our composite reader at width 1400.
// Raises core::Error(undecodable, "无法生成预览图：{path}") when every renderer fails, and
// core::Error(not_found) when the file cannot be read.
std::filesystem::path render_design_preview(const std::filesystem::path& path);

// The cached preview made by `sips` at `max_width` (a valid preview of any width is returned as
// it is); nothing without sips or when it fails.
std::optional<std::filesystem::path> design_preview_via_sips(const std::filesystem::path& path,
                                                             int max_width = 1400);

// The system tools behind the macOS renderers. Elsewhere none is found.
class DesignPreviewTools {
 public:
  virtual ~DesignPreviewTools() = default;
  // Full path of "sips" or "qlmanage" (the search path, else /usr/bin), or nothing.
  virtual std::optional<std::string> find_tool(std::string_view name) = 0;
  // Runs the tool with output discarded and a time limit (killed at the limit).
  virtual core::ProcessResult run_tool(const std::vector<std::string>& argv, double timeout_sec) = 0;
};

// The tools of the running system (defined once per operating system).
std::shared_ptr<DesignPreviewTools> native_design_preview_tools();
// Tests only: replaces the tools (nullptr restores the native ones).
void set_design_preview_tools_for_tests(std::shared_ptr<DesignPreviewTools> tools);

// The two macOS renderers, full size: true when the preview is in place (and counted).
bool render_preview_with_sips(const std::filesystem::path& path, const std::filesystem::path& preview);
bool render_preview_with_quicklook(const std::filesystem::path& path,
                                   const std::filesystem::path& preview);

}  // namespace zuno::imaging
