// What every request passes before its route's gate and handler, from its headers alone: POSTs
// that another site sends are refused, a POST body must be of the type its route reads, and
// every answer carries the browser's safety headers.
#pragma once

#include <optional>
#include <string_view>

#include "core/http_types.hpp"
#include "service/routes.hpp"

namespace zuno::service {

// The page policy: only this server, pictures also from data: and blob: addresses, never framed.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'; base-uri 'self'; "
    "form-action 'self'";

// True when `url` (an Origin, or a Referer's address) names the same scheme-less origin as the
// request's Host header: equal host (ASCII case ignored) and equal port, a missing port being
// the scheme's default. "null", other schemes and unparsable text are never the same origin.
bool same_origin_as_host(std::string_view url, std::string_view host_header);

// A POST whose Origin (or, without one, Referer) names another origin than its Host: 403
// "跨站请求被拒绝". Requests with neither header (command-line clients) pass.
std::optional<core::HttpResponse> cross_site_refusal(const core::HttpRequest& request);

// A POST whose declared Content-Type is not the one its row reads: 415 with a Chinese message.
// A JSON row also refuses a body sent without any Content-Type; a request with neither body nor
// Content-Type passes.
std::optional<core::HttpResponse> content_type_refusal(const Route& route,
                                                       const core::HttpRequest& request);

// X-Content-Type-Options, X-Frame-Options and Referrer-Policy on every answer, and the
// Content-Security-Policy on pages (HTML and SVG). Headers the answer already has are kept.
void add_security_headers(core::HttpResponse& response);

}  // namespace zuno::service
