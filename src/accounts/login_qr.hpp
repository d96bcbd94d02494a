// The login QR code: the address a phone should open, and its picture.
#pragma once

#include <string>
#include <string_view>

#include "core/http_types.hpp"

namespace zuno::accounts {

inline constexpr int QR_PIXELS_PER_MODULE = 8;
inline constexpr int QR_QUIET_ZONE_MODULES = 2;

// "http://{host}:{port}/?from=wechat-qr" from the Host header (its port, else the listening
// port); a loopback or empty host becomes the LAN address, else 127.0.0.1.
std::string public_login_url(const core::HttpRequest& request);
// The same from the parts, for a known LAN address.
std::string public_login_url_for(std::string_view host_header, int listening_port,
                                 const std::string& lan_ip);

// RGB PNG of the QR code of `text` (level M, smallest version, 8 px per module, quiet zone 2).
// Raises core::Error(unavailable) when the QR library is not built in.
std::string qr_png(const std::string& text);

}  // namespace zuno::accounts
