// POST /api/search, GET /api/thumb, GET /api/preview and POST /api/open-path.
#include "service/search_endpoints.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "imaging/ai_render.hpp"
#include "imaging/convert.hpp"
#include "imaging/decode.hpp"
#include "imaging/design_preview.hpp"
#include "imaging/encode.hpp"
#include "imaging/open_image.hpp"
#include "imaging/psd.hpp"
#include "imaging/query_picture.hpp"
#include "imaging/resample.hpp"
#include "index/database.hpp"
#include "index/thumbnail_cache.hpp"
#include "library/roots.hpp"
#include "search/crop_search.hpp"
#include "search/query_variants.hpp"
#include "search/scopes.hpp"
#include "service/app_state.hpp"
#include "service/endpoints.hpp"
#include "service/http_body.hpp"
#include "service/open_path.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::service {
namespace {

using core::Json;

constexpr int DEFAULT_LIMIT = 10;
constexpr double DEFAULT_MIN_SCORE = 80;
// Design pictures narrower than this are enlarged to it before they are sent.
constexpr int PREVIEW_MIN_DESIGN_WIDTH = 900;
constexpr int PREVIEW_AI_WIDTH = 1400;
// Bounds both width and height of an ordinary picture's preview.
constexpr int PREVIEW_MAX_SIDE = 1600;

// `text` goes into the markup unescaped, so it must hold no "<" or "&"; both callers pass fixed
// text.
std::string placeholder_svg(int width, int height, int font_size, std::string_view text) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h +
         "\" viewBox=\"0 0 " + w + " " + h + "\"><rect width=\"100%\" height=\"100%\" "
         "fill=\"#eef1f4\"/><text x=\"50%\" y=\"50%\" dominant-baseline=\"middle\" "
         "text-anchor=\"middle\" font-family=\"Arial\" font-size=\"" + std::to_string(font_size) +
         "\" fill=\"#7b8790\">" + std::string(text) + "</text></svg>";
}

// "limit": a whole number clamped to 1..100; anything else 10.
int read_limit(const std::string& text) {
  // Out-of-range numbers are clamped and do not fall back to the default: "0" gives 1 and "250"
  // gives 100, while "abc" gives 10.
  if (auto v = core::parse_whole_number(text))
    return static_cast<int>(std::clamp<long long>(*v, 1, search::SEARCH_LIMIT_MAX));
  // Digits too many for a number still say which end they clamp to.
  const std::string t = core::trim(text);
  // Skips one sign, so that the test below sees digits only. A lone "+" leaves nothing after it
  // and ends at the default.
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // The first character must be a digit, while underscores may follow. "99999999999999999999" thus
  // gives the maximum, the same digits after a minus give 1, and "_5" gives the default.
  if (i < t.size() && t.find_first_not_of("0123456789_", i) == std::string::npos &&
      std::isdigit(static_cast<unsigned char>(t[i])))
    return t[0] == '-' ? 1 : search::SEARCH_LIMIT_MAX;
  return DEFAULT_LIMIT;
}

// "min_score": a number clamped to 0..100; anything else 80.
double read_min_score(const std::string& text) {
  const std::string t = core::trim(text);
  if (t.empty()) return DEFAULT_MIN_SCORE;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The number must use up the whole trimmed text, so "85%" gives 80 and not 85. NaN is sorted out
  // here because std::clamp would pass it through; "inf" is let on and becomes 100.
  if (end != t.c_str() + t.size() || std::isnan(v)) return DEFAULT_MIN_SCORE;
  return std::clamp(v, 0.0, 100.0);
}

// Off unless asked for, the reverse of read_crops: a form without the field arrives here as "" and
// means no variants, while there it leaves the crops on.
bool read_variants(const std::string& text) {
  const std::string t = core::ascii_lower(core::trim(text));
  return t == "1" || t == "true";
}

// "crops": on unless "0", "false" or "off".
bool read_crops(const std::string& text) {
  const std::string t = core::ascii_lower(core::trim(text));
  return !(t == "0" || t == "false" || t == "off");
}

// The `id` of a thumbnail or preview request: decimal digits only.
std::optional<std::int64_t> read_image_id(const HttpRequest& request, bool& present) {
  // `present` separates two failures: when it is false the callers answer 400, and when it is true
  // without a returned id they answer 404.
  auto text = core::query_value(request.query, "id");
  present = text && !text->empty() &&
            text->find_first_not_of("0123456789") == std::string::npos;
  if (!present) return std::nullopt;
  std::int64_t id = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
  // "9223372036854775808" is one past the largest 64-bit value and ends here. The end pointer
  // needs no check, as the text is already known to be digits only.
  if (ec != std::errc()) return std::nullopt;  // beyond any row id
  return id;
}

std::optional<index::ThumbnailSource> read_image_row(const std::string& db_path, std::int64_t id) {
  index::Db db = index::connect_db(db_path);
  auto st = db.prepare("SELECT path, file_size, mtime_ns FROM images WHERE id = ?");
  st.bind(1, id);
  std::optional<index::ThumbnailSource> row;
  if (st.step()) row = index::ThumbnailSource{st.text(0), st.int64(1), st.int64(2)};
  // The statement is released before the connection it was prepared on is closed.
  st = {};
  db.close();
  return row;
}

// "no-store" keeps browsers from holding on to a preview, so the next request for the same id is
// made from the file as it is then.
HttpResponse no_store(std::string data, std::string content_type) {
  return core::bytes_response(std::move(data), std::move(content_type), 200, "no-store");
}

// Tries three sources in turn: the PNG made through sips, the picture embedded in the file, and a
// rendered preview. The first is sent as it is; the other two are normalized, brought to the
// minimum width and encoded as JPEG. What a later step throws is caught by handle_preview, which
// sends the placeholder.
HttpResponse design_preview(const std::string& path) {
  if (auto png = imaging::design_preview_via_sips(path)) {
    // A PNG that cannot be read or is empty does not end the attempt; the embedded picture is
    // tried next.
    if (auto bytes = core::read_file(*png); bytes && !bytes->empty())
      return no_store(std::move(*bytes), "image/png");
  }
  std::optional<imaging::Image> picture = imaging::embedded_design_image(path);
  if (!picture) picture = imaging::decode_image_file(imaging::render_design_preview(path));
  imaging::Image rgb = imaging::normalize_image(*picture);
  // A picture of 600x400 becomes 900x600; one already 900 wide or wider keeps its size.
  if (rgb.width < PREVIEW_MIN_DESIGN_WIDTH) {
    rgb = imaging::resize_lanczos(
        rgb, PREVIEW_MIN_DESIGN_WIDTH,
        enlarged_height(rgb.width, rgb.height, PREVIEW_MIN_DESIGN_WIDTH));
  }
  return no_store(imaging::encode_jpeg(rgb, 90, false), "image/jpeg");
}

HttpResponse ai_preview(const std::string& path) {
  if (auto rendered = imaging::render_ai_image(path, PREVIEW_AI_WIDTH))
    return no_store(imaging::encode_jpeg(imaging::normalize_image(*rendered), 90, false),
                    "image/jpeg");
  // Without a rendered image the preview file's bytes are passed on undecoded, hence PNG here and
  // JPEG above. An unreadable or empty file must throw, so that the client gets the placeholder
  // and not an empty picture.
  auto bytes = core::read_file(imaging::render_design_preview(path));
  if (!bytes || bytes->empty())
    throw core::Error(core::ErrorKind::render_failed, "无法生成预览图：" + path);
  return no_store(std::move(*bytes), "image/png");
}

HttpResponse raster_preview(const std::string& path) {
  imaging::Image rgb = imaging::normalize_image(imaging::open_searchable_image(path));
  auto [w, h] = index::thumbnail_size(rgb.width, rgb.height, PREVIEW_MAX_SIDE, PREVIEW_MAX_SIDE);
  // Resampling is skipped when the size already fits.
  if (w != rgb.width || h != rgb.height) rgb = imaging::resize_lanczos(rgb, w, h);
  return no_store(imaging::encode_jpeg(rgb, 88, false), "image/jpeg");
}

}  // namespace

std::string thumbnail_placeholder_svg() { return placeholder_svg(420, 360, 18, "无法预览"); }
std::string preview_placeholder_svg() { return placeholder_svg(600, 400, 20, "大图生成失败"); }

// `width` must not be zero. The product is formed in double, so large sizes cannot overflow int.
// For a new width of 900, 600x335 gives 502.5 and so 502, while 600x401 gives 601.5 and so 602.
// The floor of 1 matters when shrinking: 10000x1 would otherwise come out with height 0.
int enlarged_height(int width, int height, int new_width) {
  const double exact = static_cast<double>(height) * new_width / width;
  return std::max(1, static_cast<int>(std::nearbyint(exact)));  // ties to even
}

// The checks run from cheap to costly: form fields, picture size, enabled folders and scope come
// before the picture is decoded and the index searched. Errors not caught here reach
// SimilarImageHandler::answer(), which answers invalid_input with 400 and the rest with 500.
HttpResponse handle_search(AppState& state, const HttpRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  state.location_state().ensure_share_mappings();

  const auto parts = parse_multipart(request.headers, request.body);
  // A missing field reads as "", which lets each reader apply its own default. The picture is not
  // fetched this way, since trimming could cut bytes from its data.
  auto field = [&](const char* name) -> std::string {
    auto it = parts.find(name);
    return it == parts.end() ? std::string() : core::trim(it->second.data);
  };
  const int limit = read_limit(field("limit"));
  const double min_score = read_min_score(field("min_score"));
  const std::string folder = field("folder");
  const bool with_variants = read_variants(field("variants"));

  auto image = parts.find("image");
  if (image == parts.end() || image->second.data.empty())
    return core::error_response(400, "没有收到查询图片");
  imaging::check_query_picture_size(image->second.data);  // 400 "图片尺寸过大" before any decoding

  const std::vector<library::LibraryRoot> roots = state.get_roots();
  // none_of is true for an empty list, so a library without any folder gets this answer too.
  if (std::none_of(roots.begin(), roots.end(), [](const auto& r) { return r.enabled; }))
    return core::error_response(400, "请至少勾选一个素材库文件夹");

  // Unreachable folders do not stop the search: the index can still be asked, so they only add a
  // warning and are listed in the answer.
  const std::vector<std::string> missing = library::missing_enabled_roots(roots);
  std::string warning;
  if (!missing.empty())
    warning = library::root_unavailable_message(roots) +
              " 当前搜索使用已有索引结果，路径打开可能需要共享盘恢复后才可用。";
  const auto mappings = state.location_state().get_share_mappings();

  search::ResolvedScope scope;
  try {
    scope = search::resolve_scope_paths(roots, folder);
  } catch (const core::Error& e) {
    // Answered here so that a scope error of any kind is a 400; left to the dispatcher, every kind
    // but invalid_input would become a logged 500.
    return core::error_response(400, e.what());
  }
  // Taken before the search, so "index_running" tells how things stood then. A snapshot that is
  // not an object counts as not running.
  const Json status = state.status_snapshot();
  const bool running = status.is_object() && core::json_truthy(status.value("running", Json(false)));

  search::QueryForms forms;
  try {
    forms = search::extract_query_forms_from_bytes(image->second.data, with_variants);
  } catch (const core::Error&) {
    return core::error_response(400, "无法读取该图片，请换一张（可能已损坏或不是有效图片）");
  }
  std::vector<Json> results = search::search_query_forms(
      forms, limit, state.db_path(), mappings, min_score, search::ScopePaths(scope.paths));
  // Changes `results` in place and therefore runs before the time is taken and the hits are
  // counted, so the log and the answer include the crop hits.
  if (read_crops(field("crops")))
    search::merge_crop_hits(results, image->second.data, forms.plain.features, limit,
                            state.db_path(), mappings, min_score, search::ScopePaths(scope.paths));
  const long long search_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count();

  const std::string filename =
      image->second.filename && !image->second.filename->empty() ? *image->second.filename
                                                                 : "uploaded-image";
  // Counts the regions of the plain picture only, also when variants were searched.
  const int region_count = static_cast<int>(forms.plain.regions.size());
  settings::write_runtime_log("info", "search_completed", "搜索完成",
                              {{"filename", filename},
                               {"scope", scope.label},
                               {"min_score", min_score},
                               {"result_count", results.size()},
                               {"search_ms", search_ms},
                               {"query_region_count", region_count},
                               {"missing_roots", missing}});
  Json answer = Json::object();
  answer["query"] = {{"filename", filename},
                     {"width", forms.plain.features.width},
                     {"height", forms.plain.features.height},
                     {"region_count", region_count},
                     {"variants", with_variants}};
  answer["scope"] = {{"folder", folder}, {"label", scope.label}};
  answer["result_count"] = results.size();
  answer["min_score"] = min_score;
  answer["search_ms"] = search_ms;
  answer["warning"] = warning;
  answer["missing_roots"] = missing;
  answer["index_running"] = running;
  answer["results"] = results;
  return core::json_response(answer);
}

HttpResponse handle_thumb(AppState& state, const HttpRequest& request) {
  bool present = false;
  const auto id = read_image_id(request, present);
  if (!present) return core::error_response(400, "Missing thumbnail id");
  std::optional<index::ThumbnailSource> row;
  // An id too large for a number skips the database and leaves `row` empty, which gives the same
  // 404 as an unknown id. The lookup stands outside the try, so a database error becomes a 500 and
  // is not hidden behind the placeholder.
  if (id) row = read_image_row(state.db_path(), *id);
  if (!row) return core::error_response(404, "Thumbnail not found");
  try {
    auto bytes = core::read_file(index::generate_thumbnail(*row));
    // An empty or unreadable thumbnail file throws nothing; it simply falls through to the
    // placeholder.
    if (bytes && !bytes->empty()) return core::bytes_response(std::move(*bytes), "image/jpeg");
  } catch (const std::exception&) {
    // The placeholder below stands in for any picture that cannot be made.
  }
  return core::bytes_response(thumbnail_placeholder_svg(), "image/svg+xml");
}

HttpResponse handle_preview(AppState& state, const HttpRequest& request) {
  bool present = false;
  const auto id = read_image_id(request, present);
  if (!present) return core::error_response(400, "Missing preview id");
  std::optional<index::ThumbnailSource> row;
  if (id) row = read_image_row(state.db_path(), *id);
  if (!row) return core::error_response(404, "Preview not found");
  try {
    const std::string suffix = core::path_suffix_lower(row->path);
    // The signature test sends a Photoshop file with another suffix down the design path too. It
    // comes last in the condition, so it is skipped when the suffix has already decided, and it
    // goes before the ".ai" test, so content wins over that suffix.
    if (suffix == ".psd" || suffix == ".psb" || imaging::has_photoshop_signature(row->path))
      return design_preview(row->path);
    if (suffix == ".ai") return ai_preview(row->path);
    return raster_preview(row->path);
  } catch (const std::exception&) {
    return core::bytes_response(preview_placeholder_svg(), "image/svg+xml");
  }
}

HttpResponse handle_open_path(AppState& state, const HttpRequest& request) {
  Json body;
  try {
    body = read_json_body(request);
  } catch (const std::exception& e) {
    return core::error_response(400, std::string("打开路径参数错误：") + e.what());
  }
  // The text as received is kept for the success log; the trimmed one is what gets checked and
  // planned.
  const std::string received = core::json_member_text(body, "path");
  const std::string path = core::trim(received);
  if (path.empty()) return core::error_response(400, "没有收到要打开的路径");

  std::vector<std::string> enabled;
  for (const auto& r : state.get_enabled_roots()) enabled.push_back(r.path);
  // The plan only decides: it carries the status, the error text and the command, and nothing is
  // started until its status is known to be 200.
  const OpenPathPlan plan = plan_open_path(path, state.location_state().get_share_mappings(),
                                           enabled, service_host_system());
  // Of the refusals, only a path that does not exist is logged; the others are just answered.
  if (plan.status == 404) {
    settings::write_runtime_log("warning", "open_path_failed", "打开路径失败：路径不存在",
                                {{"path", path}, {"target", plan.target}});
  }
  if (plan.status != 200) return core::error_response(plan.status, plan.error);
  try {
    path_launcher()->start(plan.command);
  } catch (const std::exception& e) {
    // Caught here so that the record carries the path and target; in the dispatcher it would be
    // filed as a general POST error. When the plan has no target, the opened path stands in.
    settings::write_exception_log("open_path_failed", e,
                                  {{"path", path}, {"target", plan.target.empty() ? plan.opened : plan.target}});
    return core::error_response(500, std::string("打开失败：") + e.what());
  }
  settings::write_runtime_log("info", "open_path", plan.log_message,
                              {{"path", received}, {"opened", plan.opened}});
  Json answer = {{"ok", true}, {"opened", plan.opened}};
  // "mode" is left out of the answer, not sent empty, when the plan sets none.
  if (!plan.mode.empty()) answer["mode"] = plan.mode;
  return core::json_response(answer);
}

}  // namespace zuno::service
