// Build constants of this executable and the version answer.
#pragma once

#include <string_view>

#include "core/json.hpp"

namespace zuno::settings {

inline constexpr std::string_view APP_PRODUCT_NAME = "Zuno";
inline constexpr std::string_view APP_DISPLAY_NAME = "Zuno系统";
inline constexpr std::string_view APP_VERSION = "1.9.0";
inline constexpr std::string_view APP_BUILD = "71";
inline constexpr std::string_view APP_CHANNEL = "stable";
inline constexpr std::string_view APP_BUNDLE_ID = "com.torvane.zuno";
// Set at configure time (CMake cache variables of the same names); empty by default.
inline constexpr std::string_view APP_UPDATE_MANIFEST_URL = ZUNO_APP_UPDATE_MANIFEST_URL;
inline constexpr std::string_view APP_CLOUD_URL = ZUNO_APP_CLOUD_URL;

// "darwin", "win32", or the system's lower-case name ("linux").
std::string_view platform_id();

// {name, product, version, build, channel, bundle_id, platform, frozen}.
core::Json version_payload();

}  // namespace zuno::settings
