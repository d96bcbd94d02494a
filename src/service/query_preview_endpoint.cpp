// POST /api/query-preview: a small JPEG of a query picture the browser cannot draw itself (PSD,
// PSB, TIFF, HEIC, AI), for the query panel, the search history and the compare view.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "imaging/ai_render.hpp"
#include "imaging/convert.hpp"
#include "imaging/decode.hpp"
#include "imaging/encode.hpp"
#include "imaging/psd.hpp"
#include "imaging/resample.hpp"
#include "service/http_body.hpp"
#include "service/media_endpoints.hpp"

namespace zuno::service {
namespace {

namespace fs = std::filesystem;

// A file of the upload in a private temporary folder, removed again when this goes.
class TempUpload {
 public:
  TempUpload(std::string_view bytes, std::string_view suffix) {
    std::string name = "zuno-query-";
    for (unsigned char c : core::random_bytes(8)) {
      static constexpr char HEX[] = "0123456789abcdef";
      name += HEX[c >> 4];
      name += HEX[c & 15];
    }
    path_ = fs::temp_directory_path() / (name + std::string(suffix));
    core::write_file(path_, bytes);
  }
  ~TempUpload() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  TempUpload(const TempUpload&) = delete;
  TempUpload& operator=(const TempUpload&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool starts_with(std::string_view bytes, std::string_view magic) {
  return bytes.substr(0, magic.size()) == magic;
}

// The picture of the upload: what the decoders read from the bytes, else (large-document PSB,
// Illustrator files) what the design-file readers make of it as a file.
imaging::Image query_picture(std::string_view bytes) {
  try {
    return imaging::normalize_image(imaging::decode_image(bytes));
  } catch (const core::Error& e) {
    if (e.kind() != core::ErrorKind::undecodable) throw;
  }
  if (starts_with(bytes, "8BPS")) {
    TempUpload file(bytes, ".psb");
    if (auto image = imaging::embedded_design_image(file.path()))
      return imaging::normalize_image(*image);
  } else if (starts_with(bytes, "%PDF") || starts_with(bytes, "%!PS")) {
    TempUpload file(bytes, ".ai");
    if (auto image = imaging::render_ai_image(file.path(), QUERY_PREVIEW_MAX_SIDE))
      return imaging::normalize_image(*image);
  }
  throw core::Error(core::ErrorKind::undecodable, "cannot identify image file");
}

}  // namespace

core::HttpResponse handle_query_preview(AppState&, const core::HttpRequest& request) {
  const auto parts = parse_multipart(request.headers, request.body);
  auto image = parts.find("image");
  if (image == parts.end() || image->second.data.empty())
    return core::error_response(400, "没有收到查询图片");
  imaging::Image rgb;
  try {
    rgb = query_picture(image->second.data);
  } catch (const core::Error& e) {
    if (e.kind() == core::ErrorKind::resource) return core::error_response(413, e.what());
    return core::error_response(400, "无法读取该图片，请换一张（可能已损坏或不是有效图片）");
  }
  const int long_side = std::max(rgb.width, rgb.height);
  if (long_side > QUERY_PREVIEW_MAX_SIDE) {
    const double f = static_cast<double>(QUERY_PREVIEW_MAX_SIDE) / long_side;
    rgb = imaging::resize_lanczos(rgb, std::max(1, static_cast<int>(std::lround(rgb.width * f))),
                                  std::max(1, static_cast<int>(std::lround(rgb.height * f))));
  }
  return core::bytes_response(imaging::encode_jpeg(rgb, 88, false), "image/jpeg", 200, "no-store");
}

}  // namespace zuno::service
