// Account-center mode.
#include "accounts/cloud.hpp"

#include <mutex>
#include <unordered_map>

#include "accounts/account_settings.hpp"
#include "accounts/accounts_api.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"
#include "settings/data_dir.hpp"

namespace zuno::accounts {
namespace {

// Lets an installation leave its accounts to a remote center. Account requests are forwarded there
// and the answer is rebuilt for the local client, while sign-in checks ask the center for its
// status and remember the answer by session token. Both ways go through one request function that
// adds the device id. The token cache is shared: sign-in checks fill it, and forwarded calls that
// change sessions empty it. The device id and the cache each have their own mutex, and neither
// cache lock is held during a request to the center.
constexpr std::string_view CLOUD_PROXY_PATHS[] = {
    "/api/login",           "/api/logout",         "/api/auth-status",  "/api/login-qr",
    "/api/users",           "/api/user-update",    "/api/user-create",  "/api/profile",
    "/api/change-password", "/api/reset-password", "/api/account-delete", "/api/feedback",
    "/api/feedback-reply",  "/api/tutorial",
};

struct DeviceId {
  std::mutex mutex;
  std::string id;
};

// Allocated once and never destroyed, so a thread still running at process exit cannot touch a
// dead mutex. The cache below is held the same way.
DeviceId& device() {
  static DeviceId* instance = new DeviceId();
  return *instance;
}

// Entries past the grace period are useless; they are swept once the cache holds this many.
constexpr std::size_t CLOUD_CACHE_SWEEP_AT = 10000;

// An answer with the accounts_now() time taken before its request was sent, so its age includes
// the time spent waiting for the center.
struct CachedAuth {
  core::Json answer;
  double at = 0;
};

struct AuthCache {
  std::mutex mutex;
  std::unordered_map<std::string, CachedAuth> by_token;
};

AuthCache& auth_cache() {
  static AuthCache* instance = new AuthCache();
  return *instance;
}

std::string new_device_id() {
  // 16 random bytes become 32 hex characters without dashes. The two masks overwrite only the
  // fixed bits: 0xff in byte 6 becomes 0x4f, and 0xff in byte 8 becomes 0xbf.
  std::string bytes = core::random_bytes(16);
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return core::hex_encode(bytes);
}

// Returns a copy, since a reference into the map could dangle once the lock is released and
// another thread clears or sweeps. Age is not checked here; the caller applies either the short or
// the long limit.
std::optional<CachedAuth> cached(const std::string& token) {
  AuthCache& c = auth_cache();
  std::lock_guard lock(c.mutex);
  auto it = c.by_token.find(token);
  if (it == c.by_token.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string get_device_id() {
  DeviceId& d = device();
  // Held across the file read and the write, so threads that race on the first call all get the
  // same id.
  std::lock_guard lock(d.mutex);
  if (!d.id.empty()) return d.id;
  const auto path = settings::data_dir() / "device_id.txt";
  std::string id = core::trim(core::read_file(path).value_or(""));
  // Covers a missing, empty or cut-off file. Anything of 8 bytes or more is taken as it stands,
  // without checking that it is hex.
  if (id.size() < 8) {
    id = new_device_id();
    try {
      settings::ensure_dirs();
      core::write_file_atomic(path, id);
    } catch (const std::exception&) {
      // The id still serves this process.
    }
  }
  d.id = id;
  return id;
}

void forget_device_id_for_tests() {
  DeviceId& d = device();
  std::lock_guard lock(d.mutex);
  d.id.clear();
}

CloudAnswer cloud_http(const std::string& method, const std::string& path,
                       const std::string& cookie, const std::string& body,
                       const std::string& content_type) {
  core::HttpClientRequest request;
  request.method = method;
  request.url = account_settings()->cloud_base_url + path;
  request.headers.emplace_back("X-Zuno-Device", get_device_id());
  if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
  request.body = body;
  request.timeout_sec = CLOUD_HTTP_TIMEOUT;
  request.use_proxy = false;
  core::HttpClientResponse answer = core::http_request(request);
  // Only a request that got no answer throws. A 401 or 500 from the center returns normally, so
  // callers must look at the status themselves.
  if (!answer.ok) throw core::Error(core::ErrorKind::unavailable, "account center unreachable");
  return {answer.status, std::move(answer.headers), std::move(answer.body)};
}

// Gaps inside the ranges are deliberate: 306, 419, 420, 427, 430 and 509, for example, give false.
// proxy_to_cloud uses this to decide which statuses it may pass on unchanged.
bool is_standard_http_status(int s) {
  if (s >= 100 && s <= 103) return true;
  if ((s >= 200 && s <= 208) || s == 226) return true;
  if ((s >= 300 && s <= 305) || s == 307 || s == 308) return true;
  if ((s >= 400 && s <= 418) || (s >= 421 && s <= 426) || s == 428 || s == 429 || s == 431 ||
      s == 451)
    return true;
  return (s >= 500 && s <= 508) || s == 510 || s == 511;
}

bool cloud_mode() { return !account_settings()->cloud_base_url.empty(); }

bool is_cloud_proxy_path(std::string_view path) {
  // Whole-path comparison: "/api/login" matches, "/api/login/" or a path with its query string
  // does not.
  for (auto p : CLOUD_PROXY_PATHS)
    if (p == path) return true;
  return false;
}

HttpResponse proxy_to_cloud(const HttpRequest& request) {
  std::string target = request.target;
  // Without the raw target the address is put together again from path and query, with no trailing
  // "?" when the query is empty.
  if (target.empty()) target = request.query.empty() ? request.path : request.path + "?" + request.query;
  const bool post = request.method == "POST";
  CloudAnswer answer;
  try {
    answer = cloud_http(request.method, target, request.header("Cookie").value_or(""),
                        post ? request.body : std::string(),
                        request.header("Content-Type").value_or(""));
  } catch (const core::Error&) {
    return core::error_response(503, "连不上账号服务器,请检查网络后重试", "cloud_unreachable");
  }
  HttpResponse out;
  bool set_cookie = false;
  std::string content_type;
  bool have_type = false;
  // Only cookies and the first content type survive; the center's other headers are dropped. Each
  // Set-Cookie stays a header of its own, because several cookies cannot be joined into one line.
  for (const auto& [name, value] : answer.headers) {
    std::string lower = core::ascii_lower(name);
    if (lower == "set-cookie") {
      out.headers.emplace_back("Set-Cookie", value);
      set_cookie = true;
    } else if (lower == "content-type" && !have_type) {
      content_type = value;
      have_type = true;
    }
  }
  // A password change, reset, role change or deletion at the center ends sessions there; the
  // answers cached here for them must not outlive that.
  const bool ends_sessions =
      post && answer.status >= 200 && answer.status <= 299 &&
      (request.path == "/api/change-password" || request.path == "/api/reset-password" ||
       request.path == "/api/user-update" || request.path == "/api/account-delete");
  // Empties the cache for all tokens, since the answer does not say which ones are affected. A
  // refused change, such as a 403 without a cookie, leaves it alone.
  if (set_cookie || ends_sessions) cloud_cache_clear();
  out.content_type = have_type ? content_type : "application/json; charset=utf-8";
  out.cache_control = "no-store";
  out.body = std::move(answer.body);
  if (is_standard_http_status(answer.status))
    out.status = answer.status;
  else
    out.status = answer.status >= 200 && answer.status <= 299 ? 200 : 502;
  return out;
}

core::Json cloud_auth_info(const std::string& token) {
  const double now = accounts_now();
  if (!token.empty()) {
    // Signed-out answers are cached too, so either kind may be up to a minute old.
    if (auto hit = cached(token); hit && now - hit->at < CLOUD_AUTH_CACHE_TTL) return hit->answer;
  }
  std::optional<core::Json> answer;
  try {
    CloudAnswer reply = cloud_http("GET", "/api/auth-status",
                                   token.empty() ? std::string() : "zuno_session=" + token);
    // An empty body becomes {}, which has no "authenticated" member and so reads as signed out. A
    // body that is not JSON leaves the answer unset and is handled like an outage.
    if (reply.body.empty()) {
      answer = core::Json::object();
    } else if (auto parsed = core::json_parse(reply.body)) {
      answer = parsed->is_object() ? std::move(*parsed) : core::Json{{"authenticated", false}};
    }
  } catch (const core::Error&) {
  }
  if (!answer) {
    if (!token.empty()) {
      if (auto hit = cached(token); hit && now - hit->at < CLOUD_AUTH_GRACE_SECONDS) {
        // The mark goes on a copy, and the entry keeps its old time. The grace period therefore
        // runs from the last real answer: one stored at 1000 serves until just before 44200,
        // however often it is used.
        core::Json degraded = hit->answer;
        degraded["_degraded"] = true;
        return degraded;
      }
    }
    return core::Json{{"authenticated", false}, {"_cloud_down", true}};
  }
  if (!token.empty()) {
    AuthCache& c = auth_cache();
    std::lock_guard lock(c.mutex);
    // The sweep uses the same limit as the grace check above, so it drops no entry that an outage
    // could still need.
    if (c.by_token.size() >= CLOUD_CACHE_SWEEP_AT)
      std::erase_if(c.by_token,
                    [&](const auto& item) { return now - item.second.at >= CLOUD_AUTH_GRACE_SECONDS; });
    c.by_token[token] = CachedAuth{*answer, now};
  }
  return *answer;
}

void cloud_cache_clear() {
  AuthCache& c = auth_cache();
  std::lock_guard lock(c.mutex);
  c.by_token.clear();
}

}  // namespace zuno::accounts
