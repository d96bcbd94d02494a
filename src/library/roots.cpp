// Library roots: normalisation, settings keys, payloads and availability.
#include "library/roots.hpp"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "core/error.hpp"
#include "core/text.hpp"
#include "library/network_volumes.hpp"
#include "settings/config.hpp"

namespace fs = std::filesystem;

namespace zuno::library {

namespace {

// Turns root text from settings and requests into LibraryRoot lists, and turns those lists back
// into config keys, JSON payloads and user messages. Array elements pass through root_element and
// normalize_root_config_path, and the finished list through dedupe_library_roots. Loading drops
// unusable entries and falls back to a default, while parse_library_roots_payload throws on them
// so that the user learns about the bad input. Saving reads the config again, changes its own keys
// and writes the whole object back. No state is kept here: availability is asked of the file
// system on each call.
bool is_drive_letter(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

// Absolute on some system this product runs on: POSIX paths, UNC paths and drive paths.
bool is_absolute_text(const std::string& text) {
  // "C:" and "C:media" do not pass, because is_windows_path wants a separator after the colon.
  return (!text.empty() && text[0] == '/') || is_windows_path(text);
}

// Values of other types become their JSON text: the number 42 gives "42", which is no absolute
// path, so a wrongly typed root is refused later like any other relative text.
std::string json_text(const core::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return core::json_compact(value);
}

// A missing key, a value of the wrong type and a blank string all read as "", so callers need only
// one test for "not set".
std::string config_text(const core::Json& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return {};
  return core::trim(it->get<std::string>());
}

// The flag says whether a custom cache folder is in force. Relative text gives the same {"",
// false} as an unset key, without an error.
std::pair<std::string, bool> clean_cache_text(const std::string& text) {
  if (text.empty()) return {"", false};
  const std::string expanded = core::expand_user(text);
  if (is_absolute_text(expanded)) return {expanded, true};
  return {"", false};
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  // The error_code overload answers false for a path that cannot be examined, where the other
  // overload would throw.
  return !path.empty() && fs::exists(fs::path(path), ec);
}

bool path_is_dir(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(fs::path(path), ec);
}

// An element of a roots array: (path text, enabled).
std::pair<std::string, bool> root_element(const core::Json& item) {
  // Both stored shapes are accepted: an object with "path" and "enabled", or a bare value that
  // counts as enabled. An object without "enabled" is enabled too, and one without "path" yields
  // empty text, which the callers drop.
  if (item.is_object()) {
    auto path = item.find("path");
    auto enabled = item.find("enabled");
    return {core::trim(path == item.end() ? std::string() : json_text(*path)),
            enabled == item.end() ? true : core::json_truthy(*enabled)};
  }
  return {json_text(item), true};
}

// The old "cache_root" key has to go with each save. load_configured_paths consults it while both
// newer keys are empty, so saving "" to reset a cache would otherwise bring the old folder back.
void write_cache_key(const char* key, std::string_view path) {
  core::Json config = settings::read_config();
  config[key] = std::string(path);
  config.erase("cache_root");
  settings::write_config(config);
}

}  // namespace

std::string normalize_root_config_path(std::string_view text) {
  const std::string t = core::trim(text);
  if (t.empty()) return {};
  // "z:", "z:/" and "z:\\" all become "Z:\". This must come before the stripping below, which
  // would cut the separator and leave "Z:", a text that is_windows_path does not accept.
  if (t.size() >= 2 && is_drive_letter(t[0]) && t[1] == ':' &&
      t.find_first_not_of("/\\", 2) == std::string::npos) {
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])))) +
           ":\\";
  }
  // Only trailing separators go; those inside keep their direction, so "D:/a/" becomes "D:/a". A
  // lone "/" is stripped to "" and thus counts as unusable.
  if (is_windows_path(t) || t[0] == '/') return strip_trailing(t, "/\\");
  const std::string expanded = core::expand_user(t);
  return is_absolute_text(expanded) ? expanded : std::string();
}

// The key is for comparison only, never for display or file access. "D:/Media/" and "d:\media"
// both give "d:\media".
std::string root_dedupe_key(std::string_view path) {
  if (is_windows_path(path))
    return core::casefold(strip_trailing(replace_all(path, '/', '\\'), "\\"));
  if (!path.empty() && path[0] == '/') return core::casefold(strip_trailing(path, "/"));
  return core::casefold(core::expand_user(path));
}

std::vector<LibraryRoot> dedupe_library_roots(const std::vector<LibraryRoot>& roots) {
  std::vector<LibraryRoot> out;
  std::vector<std::string> keys;
  for (const auto& root : roots) {
    const std::string key = root_dedupe_key(root.path);
    bool merged = false;
    // keys[i] is the key of out[i], so both vectors must grow together. For "/a" disabled followed
    // by "/A" enabled, the result is the single root "/a", enabled.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) {
        out[i].enabled = out[i].enabled || root.enabled;
        merged = true;
        break;
      }
    }
    if (!merged) {
      keys.push_back(key);
      out.push_back(root);
    }
  }
  return out;
}

std::vector<LibraryRoot> normalize_library_roots(const core::Json& raw,
                                                 std::string_view fallback_root) {
  std::vector<LibraryRoot> roots;
  if (raw.is_array()) {
    for (const auto& item : raw) {
      auto [text, enabled] = root_element(item);
      std::string path = normalize_root_config_path(text);
      if (!path.empty()) roots.push_back({std::move(path), enabled});
    }
  }
  // Also reached when the array held nothing but unusable entries. The fallback root is always
  // enabled.
  if (roots.empty()) {
    std::string fallback = normalize_root_config_path(fallback_root);
    if (!fallback.empty()) roots.push_back({std::move(fallback), true});
  }
  return dedupe_library_roots(roots);
}

std::string primary_library_root_path(const std::vector<LibraryRoot>& roots) {
  for (const auto& root : roots) {
    if (root.enabled) return root.path;
  }
  // With every root disabled the first one is still named, so the saved "root" key is not blank
  // while roots exist.
  return roots.empty() ? std::string() : roots.front().path;
}

ConfiguredPaths load_configured_paths(std::string_view fallback_root) {
  core::Json config = core::Json::object();
  try {
    config = settings::read_config();
  } catch (const std::exception&) {
    // A settings file that cannot be read yields the defaults.
  }
  // The file may hold valid JSON that is no object, such as an array; it is then treated as empty.
  if (!config.is_object()) config = core::Json::object();
  ConfiguredPaths paths;
  std::string fallback = config_text(config, "root");
  // A stored "root" wins over the caller's fallback, yet either one matters only when "roots"
  // yields no usable path.
  if (fallback.empty()) fallback = core::trim(fallback_root);
  auto roots_it = config.find("roots");
  paths.roots =
      normalize_library_roots(roots_it == config.end() ? core::Json() : *roots_it, fallback);

  std::string cloud = config_text(config, "cloud_cache_root");
  std::string local = config_text(config, "local_cache_root");
  const std::string legacy = config_text(config, "cache_root");
  // The single old cache key is honoured only while neither newer key is set. It then fills
  // exactly one of the two, chosen by whether the path is a cloud path when judged with an empty
  // mapping list.
  if (cloud.empty() && local.empty() && !legacy.empty()) {
    const std::vector<ShareMapping> no_mappings;
    (is_cloud_path(legacy, &no_mappings) ? cloud : local) = legacy;
  }
  std::tie(paths.cloud_cache_root, paths.cloud_cache_custom) = clean_cache_text(cloud);
  std::tie(paths.local_cache_root, paths.local_cache_custom) = clean_cache_text(local);
  return paths;
}

// "root" repeats the primary path beside the list, as the fallback for loading. An empty list
// stores [] and "", so the next load uses its caller's fallback. If reading the config throws,
// nothing is written.
void save_configured_roots(const std::vector<LibraryRoot>& roots) {
  const std::vector<LibraryRoot> unique = dedupe_library_roots(roots);
  core::Json config = settings::read_config();
  core::Json list = core::Json::array();
  for (const auto& root : unique) list.push_back({{"path", root.path}, {"enabled", root.enabled}});
  config["roots"] = std::move(list);
  config["root"] = primary_library_root_path(unique);
  settings::write_config(config);
}

void save_configured_root(std::string_view path) {
  // Replaces the whole stored list; roots saved earlier are dropped.
  save_configured_roots({LibraryRoot{std::string(path), true}});
}

void save_configured_cloud_cache_root(std::string_view path) {
  write_cache_key("cloud_cache_root", path);
}

void save_configured_local_cache_root(std::string_view path) {
  write_cache_key("local_cache_root", path);
}

core::Json roots_payload(const std::vector<LibraryRoot>& roots) {
  core::Json out = core::Json::array();
  for (const auto& root : roots) {
    core::Json item = core::Json::object();
    item["path"] = root.path;
    item["enabled"] = root.enabled;
    // Each root is examined on disk here, so an unresponsive share can delay the payload. "exists"
    // true with "is_dir" false means that the path is a file.
    item["exists"] = path_exists(root.path);
    item["is_dir"] = path_is_dir(root.path);
    item["is_cloud"] = is_cloud_path(root.path);
    out.push_back(std::move(item));
  }
  return out;
}

std::string normalize_submitted_root_path(std::string_view text) {
  std::string path = normalize_root_config_path(text);
  if (path.empty()) {
    throw core::Error(core::ErrorKind::invalid_input,
                      "请填写绝对路径，例如 D:\\设计素材 或 \\\\服务器\\共享盘\\素材");
  }
  return path;
}

std::vector<LibraryRoot> parse_library_roots_payload(const core::Json& payload) {
  core::Json raw = core::Json::array();
  if (payload.is_object()) {
    auto it = payload.find("roots");
    // A payload without "roots" keeps the empty array and ends in the "add at least one" error,
    // whereas "roots" of another type ends in the format error.
    if (it != payload.end()) raw = *it;
  }
  if (!raw.is_array()) {
    throw core::Error(core::ErrorKind::invalid_input, "素材库路径提交格式错误");
  }
  std::vector<LibraryRoot> roots;
  for (const auto& item : raw) {
    auto [text, enabled] = root_element(item);
    // Blank rows are skipped, but text that is filled in and unusable throws on the next line and
    // rejects the whole request.
    if (core::trim(text).empty()) continue;
    std::string path = normalize_submitted_root_path(text);
    const std::string expanded = core::expand_user(path);
    std::error_code ec;
    // A path that does not exist is accepted, so a share that is not mounted can still be
    // configured. Only something that exists and is no folder is refused.
    if (fs::exists(fs::path(expanded), ec) && !fs::is_directory(fs::path(expanded), ec)) {
      throw core::Error(core::ErrorKind::not_a_directory, "路径不是文件夹：" + path);
    }
    roots.push_back({std::move(path), enabled});
  }
  roots = dedupe_library_roots(roots);
  if (roots.empty()) {
    throw core::Error(core::ErrorKind::invalid_input, "请至少添加一个素材库路径");
  }
  return roots;
}

std::vector<std::string> missing_enabled_roots(const std::vector<LibraryRoot>& roots) {
  std::vector<std::string> missing;
  for (const auto& root : roots) {
    // A path that is a file counts as missing too; disabled roots are not examined.
    if (root.enabled && !path_is_dir(root.path)) missing.push_back(root.path);
  }
  return missing;
}

std::vector<LibraryRoot> available_enabled_roots(const std::vector<LibraryRoot>& roots) {
  std::vector<LibraryRoot> available;
  for (const auto& root : roots) {
    if (root.enabled && path_is_dir(root.path)) available.push_back(root);
  }
  return available;
}

// One reachable enabled root is enough, even when others are missing.
bool roots_available(const std::vector<LibraryRoot>& roots) {
  return !available_enabled_roots(roots).empty();
}

std::string root_unavailable_message(const std::vector<LibraryRoot>& roots) {
  bool any_enabled = false;
  for (const auto& root : roots) any_enabled = any_enabled || root.enabled;
  if (!any_enabled) return "请至少勾选一个素材库文件夹。";
  const std::vector<std::string> missing = missing_enabled_roots(roots);
  // Reached when every enabled root is a folder at this moment, so there is no path to name.
  if (missing.empty()) return "素材库路径当前不可用。";
  std::string paths;
  for (std::size_t i = 0; i < missing.size() && i < 3; ++i) {
    if (i > 0) paths += "；";
    paths += missing[i];
  }
  std::string more;
  // The number is the total, not the remainder: with five missing roots, three are listed and the
  // text says 5.
  if (missing.size() > 3) more = " 等 " + std::to_string(missing.size()) + " 个路径";
  return "已勾选的素材库路径当前不可用：" + paths + more +
         "。请先挂载共享盘，或取消勾选不可用路径。";
}

}  // namespace zuno::library
