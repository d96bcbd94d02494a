// Index control: the automatic-index switch, starting and stopping runs, and hiding or restoring
// entries of the index error list.
#include "core/error.hpp"
#include "index/error_log.hpp"
#include "library/cache_locations.hpp"
#include "library/roots.hpp"
#include "service/app_state.hpp"
#include "service/endpoints.hpp"
#include "service/http_body.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::service {
namespace {

using core::Json;

// Tells whether an index run is in progress, going by the status snapshot alone. is_object() is
// asked first so that value() is only called on an object; a snapshot without "running" counts as
// idle.
bool run_active(const AppState& state) {
  const Json status = state.status_snapshot();
  return status.is_object() && core::json_truthy(status.value("running", Json(false)));
}

// Common path of the ignore and restore endpoints. The flag picks the index function, the log
// event, the texts and the reply key, so both report errors in the same way. Nothing is changed
// until the body has been read.
HttpResponse change_error_list(const HttpRequest& request, bool ignore) {
  Json body;
  try {
    body = read_json_body(request);
  } catch (const std::exception& e) {
    return core::error_response(400, std::string(ignore ? "忽略参数错误：" : "恢复参数错误：") + e.what());
  }
  std::string normalized;
  try {
    const std::string path = core::json_body_text(body, "path");
    normalized = ignore ? index::ignore_index_error_path(path) : index::unignore_index_error_path(path);
  } catch (const core::Error& e) {
    // Only invalid_input is answered here with 400. Other error kinds leave the function, so they
    // are not reported as the client's mistake.
    if (e.kind() != core::ErrorKind::invalid_input) throw;
    return core::error_response(400, e.what());
  }
  settings::write_runtime_log("info", ignore ? "index_error_ignored" : "index_error_restored",
                              ignore ? "已忽略索引错误" : "已恢复索引错误显示",
                              {{"path", normalized}, {"client", request.client_ip}});
  // The key follows the operation: ignoring gives {"ok": true, "ignored": path}, restoring gives
  // "restored" instead. The list is read after the change, so the client can redraw it without a
  // second request.
  Json out = {{"ok", true}, {ignore ? "ignored" : "restored", normalized}};
  out["index_errors"] = index::read_index_errors();
  return core::json_response(out);
}

}  // namespace

HttpResponse handle_auto_index_status(AppState& state, const HttpRequest&) {
  return core::json_response(
      {{"enabled", state.get_auto_index_enabled()}, {"interval_sec", state.auto_interval_sec()}});
}

HttpResponse handle_set_auto_index(AppState& state, const HttpRequest& request) {
  // A body that is not JSON is not this endpoint's to excuse: the generic 500 answers it.
  const Json body = read_json_body(request);
  // An absent field is handed on as null, so json_truthy treats it like an explicit null.
  const bool enabled = core::json_truthy(body.value("enabled", Json(nullptr)));
  state.set_auto_index_enabled(enabled);
  settings::write_runtime_log("info", "auto_index_toggled",
                              std::string("自动索引开关已") + (enabled ? "打开" : "关闭"),
                              {{"enabled", enabled}, {"client", request.client_ip}});
  // The interval is read after the switch was set, so the answer belongs to the new setting.
  return core::json_response({{"enabled", enabled},
                              {"interval_sec", state.auto_interval_sec()},
                              {"message", enabled ? "已打开自动更新" : "已关闭自动更新"}});
}

// Checks in order: a run in progress, then the roots, then the cache folders. A run in progress is
// no error: the request is logged and answered with the current status, and no second job is
// started. The other two answer 400.
HttpResponse handle_reindex(AppState& state, const HttpRequest& request, std::string_view mode) {
  const std::string mode_text(mode);
  if (run_active(state)) {
    settings::write_runtime_log("notice", "reindex_ignored", "索引任务已在运行",
                                {{"mode", mode_text}, {"client", request.client_ip}});
    return core::json_response(state.get_status());
  }
  if (!library::roots_available(state.get_roots()))
    return core::json_response(mark_root_unavailable(state, mode_text, "manual"), 400);
  // The returned text names what is missing and goes straight into the message; empty means
  // nothing is missing.
  const std::string missing = library::cache_paths_missing_for_index(state.location_state());
  if (!missing.empty()) {
    return core::json_response(
        {{"error", "请先在「素材库」页选好" + missing +
                       "预览图缓存路径，再点「更新索引」（留空时不会自动用默认位置）。"},
         {"message", "未设置预览图缓存路径"}},
        400);
  }
  settings::write_runtime_log("info", "reindex_requested", "管理员手动启动索引",
                              {{"mode", mode_text}, {"client", request.client_ip}});
  start_index_job(state, mode_text, "manual");
  return core::json_response(state.get_status());
}

HttpResponse handle_stop_index(AppState& state, const HttpRequest&) {
  if (!run_active(state)) {
    // This is a local copy, so the message reaches this client only and the shared status stays as
    // it was.
    Json status = state.get_status();
    status["message"] = "当前没有正在进行的索引";
    return core::json_response(status);
  }
  state.request_index_stop();
  // Here the message goes through set_status, so it lands in the shared status and not just in
  // this answer.
  state.set_status(
      {{"message", "正在停止索引，请稍候…（已完成的部分会保留，未处理的下次点“更新索引”会接着来）"}});
  return core::json_response(state.get_status());
}

HttpResponse handle_ignore_index_error(AppState&, const HttpRequest& request) {
  return change_error_list(request, true);
}

HttpResponse handle_unignore_index_error(AppState&, const HttpRequest& request) {
  return change_error_list(request, false);
}

}  // namespace zuno::service
