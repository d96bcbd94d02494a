// Account-center mode: the installation's device id, requests to the center, forwarding of the
// account paths and the cached, outage-tolerant sign-in check.
#pragma once

#include <string>
#include <string_view>

#include "core/http_types.hpp"
#include "core/json.hpp"

namespace zuno::accounts {

inline constexpr double CLOUD_HTTP_TIMEOUT = 12;
inline constexpr double CLOUD_AUTH_CACHE_TTL = 60;
inline constexpr double CLOUD_AUTH_GRACE_SECONDS = 43200;

// device_id.txt: 32 lower-case hex characters, created once (also when threads race), 0600.
std::string get_device_id();
void forget_device_id_for_tests();

struct CloudAnswer {
  int status = 0;
  core::HttpHeaders headers;
  std::string body;
};
// One request to the center (12 s, never through a proxy) with X-Zuno-Device. HTTP error
// statuses come back as answers; an unreachable center raises core::Error(unavailable).
CloudAnswer cloud_http(const std::string& method, const std::string& path,
                       const std::string& cookie = {}, const std::string& body = {},
                       const std::string& content_type = {});

// The center's /api/auth-status answer for a token, from a 60-second cache; during an outage a
// cached answer younger than 12 hours is used with `_degraded`, else
// {"authenticated": false, "_cloud_down": true}.
core::Json cloud_auth_info(const std::string& token);
void cloud_cache_clear();

// Whether a status code is one of the standard HTTP statuses.
bool is_standard_http_status(int status);

}  // namespace zuno::accounts
