// Outgoing HTTP requests (relays, account center, update manifest, instance probe) on libcurl.
#pragma once

#include <string>

#include "core/http_types.hpp"

namespace zuno::core {

struct HttpClientRequest {
  std::string method = "GET";  // "GET", "POST", ...
  std::string url;
  HttpHeaders headers;         // sent as given
  std::string body;            // sent when not empty, or always for POST
  double timeout_sec = 10;     // whole exchange, connection included
  std::size_t max_bytes = 0;   // 0 = no limit; more than this fails with "response too large"
  bool use_proxy = false;      // false: never through a proxy, whatever the environment says
  bool follow_redirects = false;
};

struct HttpClientResponse {
  bool ok = false;        // an HTTP answer arrived (any status)
  int status = 0;         // 0 when no answer arrived
  HttpHeaders headers;    // of the final answer, in order (Set-Cookie may repeat)
  std::string body;
  std::string error;      // why no answer arrived (libcurl's reason); "" when ok

  std::optional<std::string> header(std::string_view name) const;
};

// Thread-safe; never throws for network failures (they come back with ok = false).
HttpClientResponse http_request(const HttpClientRequest& request);

}  // namespace zuno::core
