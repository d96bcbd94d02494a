// Whether a newer build exists: the release manifest's address, reading it (web or local file),
// and the answer of the update check. Nothing is downloaded or installed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zuno::settings {

inline constexpr const char* UPDATE_MANIFEST_URL_ENV = "ZUNO_UPDATE_MANIFEST_URL";
inline constexpr double UPDATE_REQUEST_TIMEOUT_SECONDS = 8;
inline constexpr std::size_t UPDATE_MANIFEST_MAX_BYTES = 1048576;

// The first non-empty (trimmed) of: the environment setting, `updates.manifest_url` and
// `update_manifest_url` of config.json, the build constant. "" when none is set.
std::string configured_update_manifest_url();

// "macos_arm64", "windows_x64", "linux_x86_64", … for an OS identifier ("darwin", "win32",
// "linux") and a machine architecture name (any case; "" gives "unknown" on other systems).
std::string update_platform_key(std::string_view os_id, std::string_view machine);
std::string current_update_platform_key();

// Digit runs as numbers: "v2.10-rc3" → {2, 10, 3}. Numbers are kept as digit text without
// leading zeros so that any length compares correctly.
using VersionKey = std::vector<std::string>;
VersionKey version_number_key(const core::Json& value);
// Greater-than on version keys: element by element, a proper prefix is smaller.
bool version_key_greater(const VersionKey& a, const VersionKey& b);
// All digits of the text as one number; 0 without digits (saturates at the int64 maximum).
std::int64_t build_number_key(const core::Json& value);

// True when the remote facts ({version, build}) name a newer release than (version, build).
bool is_remote_version_newer(const core::Json& remote, std::string_view current_version,
                             std::string_view current_build);
// Against this build.
bool is_remote_version_newer(const core::Json& remote);

// The manifest object. http/https: GET with User-Agent "Zuno/{version}", 8 s, at most 1 MiB;
// "file:" URLs and plain paths ("~" expanded) are read from disk. Throws core::Error with the
// reason ("更新地址只支持 http、https 或本地文件", "更新清单格式不正确", a network or file error).
core::Json read_update_manifest(const std::string& address);

// The answer of GET /api/update-check for this build and platform.
core::Json update_check_payload();
// The same for the given platform key (the rest of the answer describes this build).
core::Json update_check_payload_for(const std::string& platform_key);

}  // namespace zuno::settings
