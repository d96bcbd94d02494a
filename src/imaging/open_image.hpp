// Turns any library file, raster or design document, into a decoded picture, as cheaply as the
// file allows.
#pragma once

#include <filesystem>

#include "imaging/image.hpp"

namespace zuno::imaging {

// Raster files (neither a design extension nor the Photoshop signature) are decoded directly,
// their errors passing through unchanged. Design files: with `generate_design_preview` false only
// a valid cached preview serves, else core::Error(not_found, "设计文件还没有预览图：{path}");
// otherwise the embedded thumbnail, then for ".ai" the render child (failing with
// core::Error(undecodable, "无法渲染 AI 文件：{path}")), for Photoshop files the composite, and
// last the cached or newly rendered preview (render_design_preview's errors pass through).
// Thread-safe.
Image open_searchable_image(const std::filesystem::path& path, bool generate_design_preview = true);

// True for ".psd", ".psb" and ".ai" (any letter case).
bool has_design_extension(const std::filesystem::path& path);

}  // namespace zuno::imaging
