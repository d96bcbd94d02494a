// Opening library files: raster decode, or the cheapest picture of a design document.
#include "imaging/open_image.hpp"

#include "core/error.hpp"
#include "core/text.hpp"
#include "imaging/ai_render.hpp"
#include "imaging/decode.hpp"
#include "imaging/design_preview.hpp"
#include "imaging/psd.hpp"

namespace zuno::imaging {

// Chooses the source of a picture by its extension, or by the 8BPS signature when the extension is
// no design one. Other files are decoded from the bytes already read, while design files go
// through a chain of sources, each tried only when the one before gave nothing.
bool has_design_extension(const std::filesystem::path& path) {
  const std::string suffix = core::path_suffix_lower(path.string());
  return suffix == ".psd" || suffix == ".psb" || suffix == ".ai";
}

Image open_searchable_image(const std::filesystem::path& path, bool generate_design_preview) {
  const std::string suffix = core::path_suffix_lower(path.string());
  const bool design = has_design_extension(path);
  bool photoshop = suffix == ".psd" || suffix == ".psb";
  if (!design) {
    // One read serves both the signature test and the decode (files often live on a share).
    const std::string bytes = read_image_file(path);
    photoshop = bytes.size() >= 4 && bytes.compare(0, 4, "8BPS") == 0;
    if (!photoshop) return decode_image(bytes, path);
  }
  // A Photoshop file under a raster name gets here too, so without generation it also needs a
  // cached preview.
  if (!generate_design_preview) {
    if (auto cached = cached_design_preview_path_if_exists(path)) return decode_image_file(*cached);
    throw core::Error(core::ErrorKind::not_found, "设计文件还没有预览图：" + path.string());
  }
  if (auto thumbnail = embedded_design_image(path)) return std::move(*thumbnail);
  // An AI file ends in this branch either way and does not reach the rendered preview below.
  if (suffix == ".ai") {
    if (auto rendered = render_ai_image(path, 800)) return std::move(*rendered);
    throw core::Error(core::ErrorKind::render_failed, "无法渲染 AI 文件：" + path.string());
  }
  if (photoshop) {
    if (auto composite = render_psd_composite(path, 1600)) return std::move(*composite);
  }
  return decode_image_file(render_design_preview(path));
}

}  // namespace zuno::imaging
