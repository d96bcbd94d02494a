// The update check: manifest address, platform key, version comparison and the answer.
#include "settings/update_check.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/http_client.hpp"
#include "core/http_types.hpp"
#include "core/system_info.hpp"
#include "core/text.hpp"
#include "settings/config.hpp"
#include "settings/env.hpp"
#include "settings/zuno_version.hpp"

namespace zuno::settings {
namespace {

// A member's text form, as a number or flag would be printed; null and absent give "".
std::string text_of(const core::Json& v) {
  // No text means no digits, so null yields an empty version key and build number 0 further on.
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  // A manifest may give the build as a bare number: 72 becomes "72" and is read like the string
  // "72".
  return core::json_compact(v);
}

// Null also stands for "not an object at all", so lookups can be chained on input of any shape
// without a type check first.
core::Json member_or_null(const core::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? core::Json(nullptr) : *it;
}

// A member of the wrong type is treated like an absent one. The result is an object in either
// case, which later find calls on it rely on.
core::Json object_member(const core::Json& obj, const char* key) {
  core::Json v = member_or_null(obj, key);
  return v.is_object() ? v : core::Json::object();
}

// The first truthy value of the candidates, else "".
core::Json first_truthy(std::initializer_list<core::Json> values) {
  // The order of the list is the order of preference; callers put the platform's own value before
  // the general one.
  for (const auto& v : values)
    if (core::json_truthy(v)) return v;
  return "";
}

// A value that is not a string counts as unset, and so does one of blanks only, so the caller
// moves on to its next source.
std::string trimmed_text_member(const core::Json& obj, const char* key) {
  core::Json v = member_or_null(obj, key);
  return v.is_string() ? core::trim(v.get<std::string>()) : std::string();
}

// The URL scheme in lower case: letters first, then letters, digits, "+", "-", "." up to ":".
std::string url_scheme(std::string_view address) {
  auto colon = address.find(':');
  // An empty result makes read_update_manifest take the address as a plain path.
  if (colon == std::string_view::npos || colon == 0) return {};
  if (!std::isalpha(static_cast<unsigned char>(address[0]))) return {};
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(address[i]);
    // A slash before the colon, as in "dir/a:b", shows that the colon belongs to a file name and
    // not to a scheme.
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return core::ascii_lower(address.substr(0, colon));
}

// The path of a file URL: what follows "file:", without "//host" when present, without query
// and fragment, percent-decoded.
std::string file_url_path(std::string_view address) {
  std::string_view rest = address.substr(address.find(':') + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    // A host with no slash after it leaves an empty path, which read_local_manifest reports as a
    // file that does not exist.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // The cut comes before decoding, so that an encoded "%3F" or "%23" stays part of the file name
  // instead of ending it.
  auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  return core::percent_decode(rest);
}

std::string read_local_manifest(const std::string& path) {
  // With an error code passed in, the file system queries report trouble as false instead of
  // throwing, so a path that cannot be examined ends up in one of the core::Error messages here.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw core::Error(core::ErrorKind::not_found, "更新清单文件不存在：" + path);
  if (std::filesystem::is_directory(path, ec))
    throw core::Error(core::ErrorKind::io, "更新清单路径是文件夹：" + path);
  auto data = core::read_file(path);
  if (!data) throw core::Error(core::ErrorKind::io, "无法读取更新清单文件：" + path);
  return std::move(*data);
}

std::string fetch_manifest(const std::string& address) {
  core::HttpClientRequest req;
  req.url = address;
  req.headers = {{"User-Agent", std::string(APP_PRODUCT_NAME) + "/" + std::string(APP_VERSION)}};
  req.timeout_sec = UPDATE_REQUEST_TIMEOUT_SECONDS;
  req.max_bytes = UPDATE_MANIFEST_MAX_BYTES;
  req.follow_redirects = true;
  core::HttpClientResponse resp = core::http_request(req);
  // Without a response there is no status to judge, so this test comes first and passes on the
  // client's own error text.
  if (!resp.ok) throw core::Error(core::ErrorKind::unavailable, "无法连接更新服务器：" + resp.error);
  // Redirects are followed by the client; a 3xx status that still arrives here is refused like any
  // other outside 200..299.
  if (resp.status < 200 || resp.status >= 300)
    throw core::Error(core::ErrorKind::unavailable,
                      "更新服务器返回错误：HTTP " + std::to_string(resp.status));
  return std::move(resp.body);
}

std::string strip_leading_zeros(std::string digits) {
  std::size_t nz = digits.find_first_not_of('0');
  // "007" becomes "7" and "000" becomes "0": one digit is kept, so that zero has a single form and
  // equal numbers have equal text.
  return nz == std::string::npos ? "0" : digits.substr(nz);
}

}  // namespace

// Each source is asked only when the ones before it gave an empty text, so config.json is not read
// while the environment names an address.
std::string configured_update_manifest_url() {
  std::string value = env_text_now(UPDATE_MANIFEST_URL_ENV);
  if (!value.empty()) return value;
  const core::Json config = read_config();
  value = trimmed_text_member(object_member(config, "updates"), "manifest_url");
  if (!value.empty()) return value;
  value = trimmed_text_member(config, "update_manifest_url");
  if (!value.empty()) return value;
  return core::trim(APP_UPDATE_MANIFEST_URL);
}

std::string update_platform_key(std::string_view os_id, std::string_view machine) {
  // "AMD64" and "amd64" must lead to the same key, because the key is looked up literally among
  // the manifest's downloads.
  const std::string arch = core::ascii_lower(machine);
  const bool arm = arch == "arm64" || arch == "aarch64";
  // On this system and the next, whatever is not ARM counts as x64, an empty name included.
  if (os_id == "darwin") return arm ? "macos_arm64" : "macos_x64";
  if (os_id == "win32") return arm ? "windows_arm64" : "windows_x64";
  // Other systems keep the architecture name as reported: "linux" with "aarch64" gives
  // "linux_aarch64", not "linux_arm64".
  return std::string(os_id) + "_" + (arch.empty() ? std::string("unknown") : arch);
}

std::string current_update_platform_key() {
  std::string machine;
  machine = core::os_machine();
  return update_platform_key(platform_id(), machine);
}

VersionKey version_number_key(const core::Json& value) {
  const std::string text = text_of(value);
  VersionKey key;
  std::string run;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      run += c;
    } else if (!run.empty()) {
      key.push_back(strip_leading_zeros(std::move(run)));
      // A string that was moved from has unspecified content; clearing it makes sure the next run
      // starts empty.
      run.clear();
    }
  }
  // A text ending in a digit has no separator to close its last run; without this, "1.9.0" would
  // lose its final 0.
  if (!run.empty()) key.push_back(strip_leading_zeros(std::move(run)));
  return key;
}

bool version_key_greater(const VersionKey& a, const VersionKey& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Without leading zeros the longer digit text is the larger number: "10" beats "9" by length.
    // Only at equal length does text order match numeric order.
    if (a[i].size() != b[i].size()) return a[i].size() > b[i].size();
    if (a[i] != b[i]) return a[i] > b[i];
  }
  // All shared elements are equal here, so {1,9,0} is greater than {1,9}.
  return a.size() > b.size();
}

std::int64_t build_number_key(const core::Json& value) {
  const std::string text = text_of(value);
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t out = 0;
  for (char c : text) {
    // Separators and signs are skipped, not treated as an end: "7.1" gives 71 and "-5" gives 5, so
    // the result is never negative.
    if (c < '0' || c > '9') continue;
    const int d = c - '0';
    // The test runs before the multiplication, since signed overflow is undefined. Once the
    // maximum is reached, further digits leave it there.
    out = out > (max - d) / 10 ? max : out * 10 + d;
  }
  return out;
}

bool is_remote_version_newer(const core::Json& remote, std::string_view current_version,
                             std::string_view current_build) {
  const std::int64_t remote_build = build_number_key(member_or_null(remote, "build"));
  const std::int64_t local_build = build_number_key(std::string(current_build));
  // Differing builds decide alone, even against the version: with build 71 here, remote build 72
  // is newer whatever its version says. If a build is 0 or both are equal, the versions decide, so
  // 1.10.0 beats 1.9.0.
  if (remote_build != 0 && local_build != 0 && remote_build != local_build)
    return remote_build > local_build;
  return version_key_greater(version_number_key(member_or_null(remote, "version")),
                             version_number_key(std::string(current_version)));
}

bool is_remote_version_newer(const core::Json& remote) {
  return is_remote_version_newer(remote, APP_VERSION, APP_BUILD);
}

core::Json read_update_manifest(const std::string& address) {
  const std::string scheme = url_scheme(address);
  std::string bytes;
  if (scheme == "http" || scheme == "https") {
    bytes = fetch_manifest(address);
  } else if (scheme == "file") {
    bytes = read_local_manifest(file_url_path(address));
  } else if (scheme.empty()) {
    bytes = read_local_manifest(core::expand_user(address));
  } else {
    throw core::Error(core::ErrorKind::invalid_input, "更新地址只支持 http、https 或本地文件");
  }
  // Checked before parsing, so that a wrongly encoded file gets its own message instead of the one
  // for broken JSON.
  if (!core::is_valid_utf8(bytes))
    throw core::Error(core::ErrorKind::invalid_input, "更新清单不是 UTF-8 文本");
  auto parsed = core::json_parse(bytes);
  if (!parsed) throw core::Error(core::ErrorKind::invalid_input, "更新清单不是有效的 JSON");
  // Callers use the result as an object without checking again; arrays and bare values must stop
  // here.
  if (!parsed->is_object()) throw core::Error(core::ErrorKind::invalid_input, "更新清单格式不正确");
  return std::move(*parsed);
}

core::Json update_check_payload_for(const std::string& platform_key) {
  const std::string url = configured_update_manifest_url();
  core::Json out = core::Json::object();
  // These four members are set before the early returns, so every answer carries them, whether or
  // not a manifest could be read.
  out["configured"] = !url.empty();
  out["manifest_url"] = url;
  out["platform"] = platform_key;
  out["current"] = version_payload();
  if (url.empty()) {
    out["update_available"] = false;
    out["message"] = std::string("未配置更新源。可在环境变量 ") + UPDATE_MANIFEST_URL_ENV +
                     " 或 config.json 里设置更新清单地址。";
    return out;
  }
  core::Json manifest;
  try {
    manifest = read_update_manifest(url);
  } catch (const std::exception& e) {
    // A failed read becomes part of the answer instead of an exception; the members describing the
    // release are then absent.
    out["update_available"] = false;
    out["error"] = e.what();
    out["message"] = "读取更新清单失败";
    return out;
  }
  const core::Json latest = object_member(manifest, "latest");
  const core::Json downloads = object_member(manifest, "downloads");
  const core::Json entry = object_member(downloads, platform_key.c_str());

  core::Json remote = core::Json::object();
  // Version and build are chosen separately: an entry with only build 72 is combined with the
  // version under "latest".
  remote["version"] = first_truthy({member_or_null(entry, "version"), member_or_null(latest, "version")});
  remote["build"] = first_truthy({member_or_null(entry, "build"), member_or_null(latest, "build")});
  // Without a download address for this platform nothing is offered, however new the release is.
  const bool available = core::json_truthy(member_or_null(entry, "url")) && is_remote_version_newer(remote);

  core::Json min_value = member_or_null(entry, "min_supported_build");
  if (!core::json_truthy(min_value)) min_value = member_or_null(manifest, "min_supported_build");
  const std::int64_t min_build = core::json_truthy(min_value) ? build_number_key(min_value) : 0;
  // With build 71, a minimum of 72 forces the update and a minimum of 71 does not. A missing
  // minimum counts as 0, which no build is below, and nothing is forced unless an update is
  // available.
  const bool force = available && build_number_key(std::string(APP_BUILD)) < min_build;

  // Only an absent member gets the fallback; one that is present but null or empty is passed on as
  // it is, unlike with first_truthy.
  auto present_or = [&](const char* key, std::string_view fallback) -> core::Json {
    auto it = manifest.find(key);
    return it == manifest.end() ? core::Json(std::string(fallback)) : *it;
  };
  auto entry_or_empty = [&](const char* key) -> core::Json {
    auto it = entry.find(key);
    return it == entry.end() ? core::Json("") : *it;
  };
  out["product"] = present_or("product", APP_PRODUCT_NAME);
  out["channel"] = present_or("channel", APP_CHANNEL);
  out["latest"] = {{"version", remote["version"]},
                   {"build", remote["build"]},
                   {"notes", first_truthy({member_or_null(entry, "notes"),
                                           member_or_null(latest, "notes")})}};
  out["download"] = {{"file", entry_or_empty("file")},
                     {"url", entry_or_empty("url")},
                     {"sha256", entry_or_empty("sha256")}};
  out["update_available"] = available;
  out["force_update"] = force;
  out["min_supported_build"] = min_build;
  out["message"] = available ? "发现新版本" : "当前已是最新版本";
  return out;
}

core::Json update_check_payload() { return update_check_payload_for(current_update_platform_key()); }

}  // namespace zuno::settings
