// The endpoints that serve this machine only or reach its operating system: client preferences,
// opening a web address, opening the macOS full-disk-access settings.
#include "accounts/accounts_api.hpp"
#include "accounts/os_open.hpp"
#include "accounts/request_util.hpp"
#include "core/error.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "settings/client_prefs.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::accounts {
namespace {

// Four HTTP handlers that act on the machine running the program: two read and write its
// preferences, two ask the operating system to open something. The preference handlers admit
// callers by client address, while the opening handlers ask for a signed-in user. Each handler
// settles its refusals first and returns early, so the side effect comes last and the ok answer
// follows only when it did not throw.
constexpr std::size_t CLIENT_PREF_KEY_MAX_CHARS = 64;

}  // namespace

HttpResponse handle_client_prefs_get(const HttpRequest& request) {
  // A caller from elsewhere gets an empty object with a normal status, not an error, so the answer
  // keeps the same shape for both.
  if (!core::is_local_client(request.client_ip))
    return core::json_response({{"prefs", core::Json::object()}});
  return core::json_response({{"prefs", settings::read_client_prefs()}});
}

HttpResponse handle_client_prefs_set(const HttpRequest& request) {
  if (!core::is_local_client(request.client_ip))
    return core::error_response(403, "仅本机可修改本机偏好");
  auto body = try_read_json_object(request);
  if (!body) return core::error_response(400, "参数错误");
  const std::string key = core::trim(core::json_body_text(*body, "key"));
  // The prefix counts toward the limit: "zuno:" takes 5 of the 64 characters, leaving 59 for the
  // rest of the key.
  if (!key.starts_with("zuno:") || core::utf8_length(key) > CLIENT_PREF_KEY_MAX_CHARS)
    return core::error_response(400, "无效的键");
  auto value = body->find("value");
  // A body without "value" stores JSON null instead of being refused.
  settings::update_client_pref(key, value == body->end() ? core::Json() : *value);
  return core::json_response({{"ok", true}});
}

HttpResponse handle_open_url(const HttpRequest& request) {
  if (auto denied = require_auth(request)) return *denied;
  auto body = try_read_json_object(request);
  if (!body) return core::error_response(400, "参数错误");
  const std::string url = core::trim(core::json_body_text(*body, "url"));
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return core::error_response(400, "只允许打开 http(s) 链接");
  try {
    open_in_browser(url);
  } catch (const std::exception& e) {
    return core::error_response(500, std::string("打开失败：") + e.what());
  }
  return core::json_response({{"ok", true}});
}

HttpResponse handle_open_fda_settings(const HttpRequest& request) {
  if (auto denied = require_auth(request)) return *denied;
  if (!has_full_disk_access_settings()) return core::error_response(400, "仅 macOS 需要此设置");
  try {
    open_full_disk_access_settings();
  } catch (const std::exception& e) {
    return core::error_response(500, std::string("打开设置失败：") + e.what());
  }
  return core::json_response({{"ok", true}});
}

}  // namespace zuno::accounts
