// GET /api/original and GET /api/result-places: the indexed file itself for the large view, and
// where a hit and its identical copies live.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <set>
#include <unordered_map>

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
#include "imaging/resample.hpp"
#include "index/database.hpp"
#include "library/share_mappings.hpp"
#include "service/app_state.hpp"
#include "service/media_endpoints.hpp"

namespace zuno::service {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Answers two requests about indexed pictures: one sends the picture itself, the other tells where
// hits and their identical copies lie. Both parse ids strictly, read rows from the images table
// and use the enabled roots to decide what may be shown. For an original, the row leads to a
// resolved path inside a root, then to a size comparison with the index, and only then to
// serve_original, which sends the bytes or a JPEG. For places, the hits are read first, because
// their file sizes drive the single query that collects copies.
constexpr int AI_ORIGINAL_WIDTH = 2400;

// Filled by position in read_row and handle_result_places, so the order of the fields must match
// both initializers.
struct IndexedFile {
  std::int64_t id = 0;
  std::string path;
  std::int64_t file_size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t width = 0, height = 0;
  std::string phash, dhash;
};

// Accepts digits only, so signs and blanks are refused. Eighteen digits reach at most
// 999999999999999999, below the 64-bit maximum of about 9.2e18, so from_chars cannot overflow.
std::optional<std::int64_t> parse_id(std::string_view text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::int64_t id = 0;
  std::from_chars(text.data(), text.data() + text.size(), id);
  return id;
}

std::optional<IndexedFile> read_row(index::Db& db, std::int64_t id) {
  auto st = db.prepare(
      "SELECT path, file_size, mtime_ns, width, height, phash, dhash FROM images WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return IndexedFile{id, st.text(0), st.int64(1), st.int64(2), st.int64(3), st.int64(4), st.text(5),
                     st.text(6)};
}

std::vector<std::string> enabled_root_paths(AppState& state) {
  std::vector<std::string> out;
  for (const auto& r : state.get_enabled_roots())
    if (!r.path.empty()) out.push_back(r.path);
  return out;
}

// Expects a lowercase suffix with its dot; nullptr means the file cannot be sent as it is.
const char* raster_type(const std::string& suffix) {
  if (suffix == ".jpg" || suffix == ".jpeg") return "image/jpeg";
  if (suffix == ".png") return "image/png";
  if (suffix == ".gif") return "image/gif";
  if (suffix == ".webp") return "image/webp";
  if (suffix == ".bmp") return "image/bmp";
  return nullptr;
}

// Same shape, at most ORIGINAL_MAX_PIXELS.
imaging::Image bounded(imaging::Image rgb) {
  const long long pixels = static_cast<long long>(rgb.width) * rgb.height;
  if (pixels <= ORIGINAL_MAX_PIXELS) return rgb;
  // The root spreads the reduction over both sides: 12000 x 8000 is 96 million pixels, f is about
  // 0.7071, and the result is 8485 x 5656, just under 48 million.
  const double f = std::sqrt(static_cast<double>(ORIGINAL_MAX_PIXELS) / static_cast<double>(pixels));
  // Rounding down keeps the product within the limit, and the minimum of 1 stops a very thin
  // picture from losing a side.
  return imaging::resize_lanczos(rgb, std::max(1, static_cast<int>(std::floor(rgb.width * f))),
                                 std::max(1, static_cast<int>(std::floor(rgb.height * f))));
}

// "no-cache" lets the browser keep the picture but makes it ask again before reuse, and "private"
// keeps it out of shared caches.
core::HttpResponse jpeg(const imaging::Image& image) {
  return core::bytes_response(imaging::encode_jpeg(bounded(imaging::normalize_image(image)), 92, false),
                              "image/jpeg", 200, "private, no-cache");
}

core::HttpResponse serve_original(const fs::path& file, const IndexedFile& row) {
  const std::string suffix = core::path_suffix_lower(file.string());
  // The signature test comes before the suffix tests below, so a Photoshop file named .jpg is
  // converted rather than sent raw.
  if (suffix == ".psd" || suffix == ".psb" || imaging::has_photoshop_signature(file)) {
    // The picture embedded in the file is tried first; a preview is rendered only when there is
    // none.
    std::optional<imaging::Image> picture = imaging::embedded_design_image(file);
    if (!picture) picture = imaging::decode_image_file(imaging::render_design_preview(file));
    return jpeg(*picture);
  }
  if (suffix == ".ai") {
    if (auto rendered = imaging::render_ai_image(file, AI_ORIGINAL_WIDTH)) return jpeg(*rendered);
    return jpeg(imaging::decode_image_file(imaging::render_design_preview(file)));
  }
  const char* type = raster_type(suffix);
  // Uses the indexed dimensions, so nothing is decoded to decide. A 10000 x 6000 JPEG has 60
  // million pixels and goes on to be decoded and reduced.
  if (type && row.width * row.height <= ORIGINAL_MAX_PIXELS) {
    auto bytes = core::read_file(file);
    if (!bytes) throw core::Error(core::ErrorKind::io, "cannot read " + file.string());
    return core::bytes_response(std::move(*bytes), type, 200, "private, no-cache");
  }
  // A 20000 x 15000 picture, 300 million pixels, stops here before decoding. The resource kind
  // makes handle_original answer 413 with this text.
  if (row.width * row.height > ORIGINAL_DECODE_MAX_PIXELS)
    throw core::Error(core::ErrorKind::resource, "图片太大，无法显示原图，请用预览图查看");
  return jpeg(imaging::open_searchable_image(file));
}

// The root a path lies under (the longest when roots nest) and the folder below it.
struct Place {
  std::string root;
  std::string folder;
};

// For /lib/a/x/y.jpg under the roots /lib and /lib/a, the longer root wins and the folder is x.
std::optional<Place> place_of(const std::string& path, const std::vector<std::string>& roots) {
  std::optional<Place> best;
  for (const auto& r : roots) {
    auto rel = index::relative_path_under(path, r);
    if (!rel) continue;
    if (best && best->root.size() >= r.size()) continue;
    std::string folder = *rel;
    // Cuts off the file name at either kind of separator; a file directly in the root gets an
    // empty folder.
    const auto cut = folder.find_last_of("/\\");
    folder = cut == std::string::npos ? std::string() : folder.substr(0, cut);
    best = Place{r, folder};
  }
  return best;
}

Json place_json(const IndexedFile& f, const Place& place,
                const std::vector<library::ShareMapping>& mappings) {
  Json out = library::path_variants(f.path, mappings).to_json();
  out["id"] = f.id;
  out["root"] = place.root;
  out["folder"] = place.folder;
  // Nanoseconds to whole seconds.
  out["mtime"] = f.mtime_ns / 1000000000;
  return out;
}

}  // namespace

std::optional<fs::path> resolve_inside_roots(const fs::path& path, const std::vector<std::string>& roots) {
  std::error_code ec;
  // Follows links and fails for a missing path, so what is compared below is the real location.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  for (const auto& r : roots) {
    std::error_code rec;
    const fs::path root = fs::canonical(fs::path(r), rec);
    // A root that cannot be resolved, such as an unmounted one, is skipped so the others still
    // count.
    if (rec) continue;
    auto rel = real.lexically_relative(root);
    if (rel.empty()) continue;
    auto first = rel.begin();
    // Compares whole components, not text: /lib2/x against /lib gives ../lib2/x and is outside,
    // while a folder named ..a stays inside.
    if (first != rel.end() && *first == "..") continue;
    return real;
  }
  return std::nullopt;
}

core::HttpResponse handle_original(AppState& state, const core::HttpRequest& request) {
  auto text = core::query_value(request.query, "id");
  if (!text || text->empty()) return core::error_response(400, "缺少图片编号");
  auto id = parse_id(*text);
  if (!id) return core::error_response(400, "图片编号无效");
  std::optional<IndexedFile> row;
  {
    // The block ends the database use before any file is read or decoded, which can take long.
    index::Db db = index::connect_db(state.db_path());
    row = read_row(db, *id);
    db.close();
  }
  if (!row) return core::error_response(404, "图片不在索引里");
  const std::vector<std::string> roots = enabled_root_paths(state);
  // The indexed path must lie under an enabled root as written, and then again once links are
  // resolved.
  bool listed = std::any_of(roots.begin(), roots.end(),
                            [&](const std::string& r) { return index::path_is_under(row->path, r); });
  auto real = listed ? resolve_inside_roots(row->path, roots) : std::nullopt;
  if (!real) return core::error_response(404, "图片不在已勾选的素材库里");
  std::error_code ec;
  const auto size = fs::file_size(*real, ec);
  // A different size means the row no longer describes the file, and serve_original relies on the
  // row's dimensions.
  if (ec || static_cast<std::int64_t>(size) != row->file_size)
    return core::error_response(409, "文件在上次索引之后改动过，请先更新索引");
  try {
    return serve_original(*real, *row);
  } catch (const core::Error& e) {
    if (e.kind() == core::ErrorKind::resource) return core::error_response(413, e.what());
    return core::error_response(422, "无法读取原图");
  }
}

core::HttpResponse handle_result_places(AppState& state, const core::HttpRequest& request) {
  const std::string list = core::query_value(request.query, "ids").value_or("");
  std::vector<std::int64_t> ids;
  for (const auto& piece : core::split(list, ',')) {
    const std::string t = core::trim(piece);
    if (t.empty()) continue;
    auto id = parse_id(t);
    if (!id) return core::error_response(400, "图片编号无效");
    // Repeats are dropped before the limit is checked, so it counts distinct ids, and the request
    // order is kept.
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  if (ids.empty()) return core::error_response(400, "缺少图片编号");
  if (ids.size() > RESULT_PLACES_MAX_IDS)
    return core::error_response(400, "一次最多查询 " + std::to_string(RESULT_PLACES_MAX_IDS) + " 张图片");

  const std::vector<std::string> roots = enabled_root_paths(state);
  const auto mappings = state.location_state().get_share_mappings();
  index::Db db = index::connect_db(state.db_path());
  std::vector<IndexedFile> hits;
  std::set<std::int64_t> sizes;
  // Ids without a row are passed over, so the answer can hold fewer items than were asked for.
  for (auto id : ids)
    if (auto row = read_row(db, id)) {
      sizes.insert(row->file_size);
      hits.push_back(std::move(*row));
    }
  // One pass over the files of the hits' sizes finds every identical copy.
  std::unordered_map<std::string, std::vector<IndexedFile>> copies;
  auto key = [](const IndexedFile& f) {
    return std::to_string(f.file_size) + "/" + f.phash + "/" + f.dhash;
  };
  if (!sizes.empty()) {
    std::string sql = "SELECT id, path, file_size, mtime_ns, width, height, phash, dhash FROM images "
                      "WHERE file_size IN (";
    // One placeholder per distinct size; the values are bound below in the set's order.
    for (std::size_t i = 0; i < sizes.size(); ++i) sql += i ? ",?" : "?";
    sql += ") ORDER BY path";
    auto st = db.prepare(sql);
    int n = 1;
    for (auto s : sizes) st.bind(n++, s);
    while (st.step()) {
      IndexedFile f{st.int64(0), st.text(1), st.int64(2), st.int64(3), st.int64(4), st.int64(5),
                    st.text(6), st.text(7)};
      // Equal size alone is not enough: the key adds both fingerprints, so different pictures of
      // the same length land in separate groups.
      auto& group = copies[key(f)];
      if (group.size() < RESULT_PLACES_MAX_COPIES) group.push_back(std::move(f));
    }
  }
  db.close();

  Json items = Json::array();
  for (const auto& hit : hits) {
    auto place = place_of(hit.path, roots);
    // A hit outside the enabled roots is answered with id and date only, without its path.
    Json item = place ? place_json(hit, *place, mappings) : Json{{"id", hit.id}, {"mtime", hit.mtime_ns / 1000000000}};
    Json places = Json::array();
    // The query matches the hit's own row too, so the hit can appear among its copies. Copies
    // outside the enabled roots are left out.
    for (const auto& c : copies[key(hit)])
      if (auto p = place_of(c.path, roots)) places.push_back(place_json(c, *p, mappings));
    item["copies"] = std::move(places);
    items.push_back(std::move(item));
  }
  return core::json_response({{"items", std::move(items)}});
}

}  // namespace zuno::service
