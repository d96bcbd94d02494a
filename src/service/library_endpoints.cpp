// The library page's endpoints: stats, the scope tree, setting roots and cache folders, the
// cache probe, recounts and the server-side folder dialog.
#include <filesystem>
#include <set>

#include "core/error.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "library/cache_locations.hpp"
#include "library/roots.hpp"
#include "search/scope_counts.hpp"
#include "search/scopes.hpp"
#include "service/app_state.hpp"
#include "service/endpoints.hpp"
#include "service/folder_dialog.hpp"
#include "service/http_body.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::service {
namespace {

using core::Json;
using library::LibraryRoot;

// Sent with 400 when a submitted root or cache folder is not absolute. The backslashes are doubled
// for C++ only; the client reads D:\设计素材 and \\服务器\共享盘\素材.
constexpr std::string_view ABSOLUTE_PATH_EXAMPLE =
    "请填写绝对路径，例如 D:\\设计素材 或 \\\\服务器\\共享盘\\素材";

// While this is true, handle_set_root and handle_set_cache_root refuse with 409; handle_set_roots
// refuses only if an enabled root would be lost.
bool run_active(const AppState& state) {
  const Json status = state.status_snapshot();
  return status.is_object() && core::json_truthy(status.value("running", Json(false)));
}

Json mapping_json(const library::ShareMapping& m) {
  return {{"local_mount", m.local_mount}, {"windows_root", m.windows_root()}, {"smb_root", m.smb_root()}};
}

// Keeps the order of the list. With enabled_only false the result has one entry per root at the
// same index, which handle_stats needs to match labels to roots.
std::vector<std::string> root_paths(const std::vector<LibraryRoot>& roots, bool enabled_only) {
  std::vector<std::string> out;
  for (const auto& r : roots)
    if (!enabled_only || r.enabled) out.push_back(r.path);
  return out;
}

// The three cache folder fields every library answer carries.
void add_cache_dirs(Json& out, AppState& state) {
  // handle_set_cache_root fills these fields itself, because its cache_dir is the path just
  // submitted.
  auto& loc = state.location_state();
  out["cache_dir"] = loc.get_cache_root();
  out["cloud_cache_dir"] = loc.get_cloud_cache_root_display();
  out["local_cache_dir"] = loc.get_local_cache_root_display();
}

// Uses the error_code overload, so a query that fails, for example for lack of permission, gives
// false instead of an exception.
bool is_dir(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// A failed query gives false here too, so handle_set_root reports such a path as not existing.
bool exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

// The whole answer is built from one copy of the roots, so totals, labels and per-root entries
// describe the same list. Counts come from the nonblocking getters; one that is not known yet is
// sent as null and the page does not wait for it.
HttpResponse handle_stats(AppState& state, const HttpRequest& request) {
  auto& loc = state.location_state();
  const std::vector<LibraryRoot> roots = state.get_roots();
  const std::vector<std::string> missing = library::missing_enabled_roots(roots);
  const std::set<std::string> missing_set(missing.begin(), missing.end());
  const auto [counts, refreshing] = loc.get_index_counts_nonblocking(roots);

  // The total is given only when every enabled root has a count. With 120 and 80 it is 200; if the
  // second count is unknown, the answer is null and not a misleading 120. Disabled roots are left
  // out.
  long long sum = 0;
  bool known = !refreshing;
  for (const auto& r : roots) {
    if (!r.enabled) continue;
    auto it = counts.find(r.path);
    // A count can be absent in two ways: no entry for the path, or an entry without a value.
    // Either makes the total unknown, so adding up further is pointless.
    if (it == counts.end() || !it->second) {
      known = false;
      break;
    }
    sum += *it->second;
  }

  // Labels are made for the full list, disabled roots included, because the loop below reads
  // labels[i] for roots[i]. Passing only the enabled paths would shift the indices.
  const std::vector<std::string> labels = search::library_root_labels(root_paths(roots, false));
  Json per_root = Json::array();
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const auto& r = roots[i];
    auto it = counts.find(r.path);
    // Null means not known, which the page can tell apart from a real count of 0.
    Json count = nullptr;
    if (!refreshing && it != counts.end() && it->second) count = *it->second;
    per_root.push_back({{"label", labels[i]},
                        {"path", r.path},
                        {"enabled", r.enabled},
                        {"available", !(r.enabled && missing_set.count(r.path))},
                        {"indexed_count", count}});
  }

  const Json status = state.get_status();
  Json cache_counts;
  // During a run the counts carried in the status are preferred; without them, or when idle, the
  // location state is asked.
  if (core::json_truthy(status.value("running", Json(false))) && status.contains("cache_counts"))
    cache_counts = status["cache_counts"];
  else
    cache_counts = loc.get_cache_counts_nonblocking().to_json();

  const bool available = library::roots_available(roots);
  const auto mappings = loc.get_share_mappings();
  Json mapping_list = Json::array();
  for (const auto& m : mappings) mapping_list.push_back(mapping_json(m));

  Json out = Json::object();
  out["root"] = library::primary_library_root_path(roots);
  out["roots"] = library::roots_payload(roots);
  out["root_count"] = roots.size();
  out["enabled_root_count"] = root_paths(roots, true).size();
  out["missing_roots"] = missing;
  out["root_exists"] = available;
  out["roots_available"] = available;
  // A sum cut short by the break above is never sent, since known is false then.
  out["indexed_count"] = known ? Json(sum) : Json(nullptr);
  out["index_counts_refreshing"] = refreshing;
  out["per_root"] = per_root;
  out["db_path"] = state.db_path();
  add_cache_dirs(out, state);
  out["cache_missing"] = library::cache_paths_missing_for_index(loc);
  out["cache_counts"] = cache_counts;
  // The same local-client test guards handle_pick_folder, so a remote page is not offered a button
  // that would get 403.
  out["can_pick_folder"] = core::is_local_client(request.client_ip) && folder_dialog_available();
  // Derived from the interval: 0 or less is reported as disabled.
  out["auto_index"] = {{"enabled", state.auto_interval_sec() > 0},
                       {"interval_sec", state.auto_interval_sec()}};
  // The single field carries the first mapping, the list below all of them. The empty test must
  // come first, as front() on an empty vector is undefined.
  out["share_mapping"] = mappings.empty() ? Json(nullptr) : mapping_json(mappings.front());
  out["share_mappings"] = mapping_list;
  out["index_status"] = status;
  return core::json_response(out);
}

HttpResponse handle_folders(AppState& state, const HttpRequest&) {
  const std::vector<LibraryRoot> roots = state.get_roots();
  Json out = Json::object();
  out["root"] = library::primary_library_root_path(roots);
  out["roots"] = library::roots_payload(roots);
  out["folders"] = search::list_scope_options(roots, state.db_path());
  // The empty scope id asks for the top level; deeper levels are fetched through
  // handle_scope_children.
  out["scope"] = search::list_scope_children(roots, "", state.db_path());
  return core::json_response(out);
}

HttpResponse handle_scope_children(AppState& state, const HttpRequest& request) {
  // A missing scope_id becomes the empty id, which gives the same top level as handle_folders.
  const std::string scope_id = core::query_value(request.query, "scope_id").value_or("");
  try {
    return core::json_response(search::list_scope_children(state.get_roots(), scope_id, state.db_path()));
  } catch (const core::Error& e) {
    // Only a bad scope id is the client's error; other kinds are passed on to the caller.
    if (e.kind() != core::ErrorKind::invalid_input) throw;
    return core::error_response(400, e.what());
  }
}

// Replaces the whole list of roots with one enabled root. All checks come before the first change,
// so a refused request leaves the roots, the saved setting and the status untouched.
HttpResponse handle_set_root(AppState& state, const HttpRequest& request) {
  if (run_active(state))
    return core::error_response(409, "正在更新索引，请等完成后再切换素材库路径");
  Json body;
  try {
    body = read_json_body(request);
  } catch (const std::exception& e) {
    return core::error_response(400, std::string("路径提交格式错误：") + e.what());
  }
  // Trimmed before the empty test, so a path of blanks alone is refused as missing.
  const std::string submitted = core::trim(core::json_body_text(body, "root"));
  if (submitted.empty()) return core::error_response(400, "请填写素材库路径");
  std::string path;
  try {
    path = library::normalize_submitted_root_path(submitted);
  } catch (const core::Error& e) {
    return core::error_response(400, e.what());
  }
  // The absolute test and the folder checks run on the expanded path, and that same form is
  // stored, saved and logged.
  path = core::expand_user(path);
  if (!std::filesystem::path(path).is_absolute())
    return core::error_response(400, ABSOLUTE_PATH_EXAMPLE);
  // Asked before is_dir, which is false for a missing path as well; this order lets the client
  // tell a wrong path from a path to a file.
  if (!exists(path)) return core::error_response(400, "路径不存在：" + path);
  if (!is_dir(path)) return core::error_response(400, "路径不是文件夹：" + path);

  // The state is set first, then the setting is saved; the answer below reads the roots back from
  // the state.
  state.set_roots({LibraryRoot{path, true}});
  library::save_configured_root(path);
  settings::write_runtime_log("info", "root_updated", "素材库路径已更新",
                              {{"root", path}, {"client", request.client_ip}});
  // Needs no test for a run, as one was turned away at the top; handle_set_roots does need it.
  state.replace_status(state.idle_status());

  const std::vector<LibraryRoot> roots = state.get_roots();
  Json out = Json::object();
  out["root"] = path;
  out["roots"] = library::roots_payload(roots);
  out["root_exists"] = true;
  out["indexed_count"] = search::count_indexed(state.db_path(), path);
  add_cache_dirs(out, state);
  out["cache_counts"] = state.location_state().get_cache_counts(0).to_json();
  out["folders"] = search::list_first_level_folders(path, state.db_path());
  return core::json_response(out);
}

// Unlike handle_set_root this is allowed during a run, as long as every root enabled now stays
// enabled.
HttpResponse handle_set_roots(AppState& state, const HttpRequest& request) {
  // Read once and reused for the removal check, the status reset and the message, so that the
  // answer agrees with what was done.
  const bool running = run_active(state);
  std::vector<LibraryRoot> roots;
  try {
    // Reading the body and parsing the list share one try, so a failure of either is answered 400
    // before anything is stored.
    roots = library::parse_library_roots_payload(read_json_body(request));
  } catch (const std::exception& e) {
    return core::error_response(400, std::string("素材库路径不可用：") + e.what());
  }
  if (running) {
    // With A and B enabled, submitting A, B and C passes, while dropping or unticking B gives 409.
    // Paths are compared by their dedupe key, so two spellings with the same key count as the same
    // root.
    std::set<std::string> wanted;
    for (const auto& r : roots)
      if (r.enabled) wanted.insert(library::root_dedupe_key(r.path));
    for (const auto& r : state.get_enabled_roots()) {
      if (!wanted.count(library::root_dedupe_key(r.path)))
        return core::error_response(
            409,
            "正在更新索引，暂时不能移除或取消勾选素材库路径；可等索引完成后再调整（索引期间仍可继续新增文件夹）。");
    }
  }
  state.set_roots(roots);
  library::save_configured_roots(roots);
  settings::write_runtime_log("info", "roots_updated", "素材库路径已更新",
                              {{"roots", root_paths(roots, false)},
                               {"enabled_roots", root_paths(roots, true)},
                               {"client", request.client_ip}});
  // Resetting to idle during a run would wipe the status that run_active and the page rely on.
  if (!running) state.replace_status(state.idle_status());

  // From here on the answer describes the list as the state holds it, not as it was submitted.
  const std::vector<LibraryRoot> stored = state.get_roots();
  const bool available = library::roots_available(stored);
  Json out = Json::object();
  out["root"] = library::primary_library_root_path(stored);
  out["roots"] = library::roots_payload(stored);
  out["root_exists"] = available;
  out["roots_available"] = available;
  out["missing_roots"] = library::missing_enabled_roots(stored);
  out["indexed_count"] = search::count_indexed_roots(state.db_path(), stored);
  add_cache_dirs(out, state);
  out["cache_counts"] = state.location_state().get_cache_counts(0).to_json();
  out["folders"] = search::list_scope_options(stored, state.db_path());
  out["index_running"] = running;
  out["message"] = running ? "素材库路径已保存；当前索引任务继续使用旧路径，下次更新索引会使用新路径"
                           : "素材库路径已保存";
  return core::json_response(out);
}

HttpResponse handle_set_cache_root(AppState& state, const HttpRequest& request) {
  if (run_active(state))
    return core::error_response(409, "正在更新索引，请等完成后再切换预览图缓存路径");
  Json body;
  try {
    body = read_json_body(request);
  } catch (const std::exception& e) {
    return core::error_response(400, std::string("路径提交格式错误：") + e.what());
  }
  const std::string cache_root = core::trim(core::json_body_text(body, "cache_root"));
  // Case and surrounding blanks do not matter: " Cloud " selects the cloud folder. Any other text
  // selects the local one and is not refused.
  const bool cloud = core::ascii_lower(core::trim(core::json_body_text(body, "kind"))) == "cloud";
  const std::string kind = cloud ? "cloud" : "local";
  const std::string where = cloud ? "云盘" : "本机";
  auto& loc = state.location_state();

  // Stays empty when the folder is reset to its default, so cache_dir and migration.to are then
  // empty, while the two display fields still come from the location state.
  std::string stored;
  // An empty path means back to the default: the default folder is set with the flag false and an
  // empty setting is saved, so the default path itself is not written as a choice.
  if (cache_root.empty()) {
    if (cloud) {
      const auto mappings = loc.get_share_mappings();
      // The cloud default is worked out from the current roots and share mappings; the local one
      // below needs neither.
      loc.set_cloud_cache_root(library::default_cloud_cache_root(state.get_roots(), &mappings), false);
      library::save_configured_cloud_cache_root("");
    } else {
      loc.set_local_cache_root(library::default_local_cache_root(), false);
      library::save_configured_local_cache_root("");
    }
    settings::write_runtime_log("info", "cache_root_cleared", where + "预览图缓存路径已清空(恢复默认)",
                                {{"kind", kind}, {"client", request.client_ip}});
  } else {
    const std::string path = core::expand_user(cache_root);
    if (!std::filesystem::path(path).is_absolute())
      return core::error_response(400, ABSOLUTE_PATH_EXAMPLE);
    // Done before the state and the saved setting are touched, so a folder that cannot be used
    // leaves the former one in force.
    try {
      library::ensure_cache_root(path);
    } catch (const core::Error& e) {
      return core::error_response(400, std::string("预览图缓存路径不可用：") + e.what());
    }
    if (cloud) {
      // The flag is true for a folder chosen by the user and false for a default.
      loc.set_cloud_cache_root(path, true);
      library::save_configured_cloud_cache_root(path);
    } else {
      loc.set_local_cache_root(path, true);
      library::save_configured_local_cache_root(path);
    }
    stored = path;
    settings::write_runtime_log("info", "cache_root_updated", where + "预览图缓存路径已更新",
                                {{"cache_root", path}, {"kind", kind}, {"client", request.client_ip}});
  }

  const std::vector<LibraryRoot> roots = state.get_roots();
  Json out = Json::object();
  out["kind"] = kind;
  out["cache_dir"] = stored;
  out["cloud_cache_dir"] = loc.get_cloud_cache_root_display();
  out["local_cache_dir"] = loc.get_local_cache_root_display();
  out["root"] = library::primary_library_root_path(roots);
  out["roots"] = library::roots_payload(roots);
  out["cache_counts"] = loc.get_cache_counts(0).to_json();
  // Only the target varies; this handler moves no files, so the other two values are constant.
  out["migration"] = {{"migrated", false}, {"to", stored}, {"files", 0}};
  return core::json_response(out);
}

// Answers a plain yes or no. An unreadable body or a failed lookup counts as no cache and not as
// an error, so this endpoint sends no 400. An empty path is settled without a lookup.
HttpResponse handle_cache_probe(AppState&, const HttpRequest& request) {
  bool has_cache = false;
  try {
    const std::string path = core::trim(core::json_body_text(read_json_body(request), "path"));
    has_cache = !path.empty() && library::cache_root_has_cache(path);
  } catch (const std::exception&) {
    has_cache = false;
  }
  return core::json_response({{"has_cache", has_cache}});
}

HttpResponse handle_refresh_counts(AppState& state, const HttpRequest&) {
  auto& loc = state.location_state();
  // Both must be dropped before the recounts start, otherwise the calls below could be met with
  // the old numbers.
  loc.invalidate_cache_counts();
  loc.invalidate_index_counts();
  // Both calls start their recount in the background and answer at once.
  loc.get_cache_counts_nonblocking(0);
  // The returned values are ignored on purpose; the page gets the new counts from a later
  // handle_stats.
  loc.get_index_counts_nonblocking(state.get_roots());
  return core::json_response({{"ok", true}, {"message", "正在后台重新计算素材库文件数和预览图数…"}});
}

// The window opens on the server's own screen, so a client on another machine is refused before
// its body is read.
HttpResponse handle_pick_folder(AppState& state, const HttpRequest& request) {
  if (!core::is_local_client(request.client_ip))
    return core::error_response(
        403, "只有服务器本机可以弹出文件夹选择窗口；同事电脑请直接复制粘贴服务器路径");
  Json body;
  try {
    body = read_json_body(request);
  } catch (const std::exception& e) {
    return core::error_response(400, std::string("选择文件夹参数错误：") + e.what());
  }
  const std::string kind = core::trim(core::json_body_text(body, "kind"));
  const std::string path = core::trim(core::json_body_text(body, "path"));
  std::string root = core::trim(core::json_body_text(body, "root"));
  // Without a submitted root the current one is used, as the last choice for the start folder.
  if (root.empty()) root = state.get_root();

  std::string prompt, start;
  if (kind == "root") {
    prompt = "选择素材库文件夹";
    start = !path.empty() ? path : root;
  } else if (kind == "cache") {
    prompt = "选择预览图缓存文件夹";
    const std::string local = state.location_state().get_local_cache_root();
    // First choice is the submitted path, then the local cache folder, then the library root. With
    // no path and a cache folder of D:\cache, the dialog starts in D:\cache.
    start = !path.empty() ? path : !local.empty() ? local : root;
  } else {
    return core::error_response(400, "未知的文件夹选择类型");
  }
  try {
    return core::json_response(choose_folder_dialog(prompt, start));
  } catch (const core::Error& e) {
    // By now the request has passed its checks, so a dialog error is reported as the server's,
    // with 500.
    return core::error_response(500, e.what());
  }
}

}  // namespace zuno::service
