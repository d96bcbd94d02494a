// Library roots: the record, normalisation and de-duplication of root paths, their settings keys,
// the payloads for the front-end and the availability messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "library/share_mappings.hpp"

namespace zuno::library {

struct LibraryRoot {
  std::string path;  // normalised root text
  bool enabled = true;

  bool operator==(const LibraryRoot&) const = default;
};

// Trimmed input → normalised root text, or "" when it is no usable root (relative paths).
std::string normalize_root_config_path(std::string_view text);
// Two roots with the same key are the same root, whatever their letter case.
std::string root_dedupe_key(std::string_view path);
// The first root of each key keeps its place and text; it is enabled when any of its key is.
std::vector<LibraryRoot> dedupe_library_roots(const std::vector<LibraryRoot>& roots);
// A stored `roots` value (anything but an array counts as empty) with the fallback root.
std::vector<LibraryRoot> normalize_library_roots(const core::Json& raw,
                                                 std::string_view fallback_root);
// The first enabled root's path, else the first root's, else "".
std::string primary_library_root_path(const std::vector<LibraryRoot>& roots);

struct ConfiguredPaths {
  std::vector<LibraryRoot> roots;
  std::string cloud_cache_root;
  bool cloud_cache_custom = false;
  std::string local_cache_root;
  bool local_cache_custom = false;
};

// Reads config.json; never fails (malformed values yield fewer roots or default caches).
ConfiguredPaths load_configured_paths(std::string_view fallback_root);
// Read-modify-write of config.json; other keys stay. Throw core::Error(io) when writing fails.
void save_configured_roots(const std::vector<LibraryRoot>& roots);
void save_configured_root(std::string_view path);
void save_configured_cloud_cache_root(std::string_view path);
void save_configured_local_cache_root(std::string_view path);

// One object per root: path, enabled, exists, is_dir, is_cloud (with the service's mappings).
core::Json roots_payload(const std::vector<LibraryRoot>& roots);

// Throws core::Error(invalid_input) with the user message when the result is empty.
std::string normalize_submitted_root_path(std::string_view text);
// The roots of a set-roots request; throws core::Error(invalid_input / not_a_directory) with the
// user message.
std::vector<LibraryRoot> parse_library_roots_payload(const core::Json& payload);

std::vector<std::string> missing_enabled_roots(const std::vector<LibraryRoot>& roots);
std::vector<LibraryRoot> available_enabled_roots(const std::vector<LibraryRoot>& roots);
bool roots_available(const std::vector<LibraryRoot>& roots);
std::string root_unavailable_message(const std::vector<LibraryRoot>& roots);

}  // namespace zuno::library
