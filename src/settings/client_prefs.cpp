// Client preferences: read without a lock, every read-modify-write under one lock.
#include "settings/client_prefs.hpp"

#include <mutex>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "settings/data_dir.hpp"

namespace zuno::settings {
namespace fs = std::filesystem;
namespace {

// Keeps the preferences as one JSON object that is read whole, changed and written back whole.
// This mutex spans that entire cycle in both update_client_pref and
// strip_saved_passwords_from_client_prefs, so neither overwrites the other's change.
// read_client_prefs does not take it, which lets update_client_pref call it while holding this
// non-recursive lock.
std::mutex& client_prefs_mutex() {
  static std::mutex m;
  return m;
}

void write_prefs(const core::Json& prefs) {
  fs::path path = client_prefs_path();
  std::error_code ec;
  // A failure here is not reported by itself; the write that follows has to succeed or throw.
  fs::create_directories(path.parent_path(), ec);
  core::write_file_atomic(path, core::json_indent2(prefs));
}

// Removes "pw" from an account object or from every object of an account list; true if changed.
bool strip_pw(core::Json& accounts) {
  if (accounts.is_object()) {
    if (!accounts.contains("pw")) return false;
    accounts.erase("pw");
    return true;
  }
  if (!accounts.is_array()) return false;
  bool any = false;
  // Looks before erasing, so a list without any "pw" reports false and causes no rewrite.
  for (const auto& item : accounts)
    if (item.is_object() && item.contains("pw")) any = true;
  if (!any) return false;
  for (auto& item : accounts)
    if (item.is_object()) item.erase("pw");
  return true;
}

}  // namespace

fs::path client_prefs_path() { return data_dir() / "client_prefs.json"; }

core::Json read_client_prefs() {
  auto text = core::read_file(client_prefs_path());
  if (!text) return core::Json::object();
  auto parsed = core::json_parse(*text);
  if (!parsed || !parsed->is_object()) return core::Json::object();
  return *parsed;
}

void update_client_pref(std::string_view key, const core::Json& value) {
  std::lock_guard lock(client_prefs_mutex());
  core::Json prefs = read_client_prefs();
  const std::string name(key);
  if (value.is_null()) {
    prefs.erase(name);
  } else {
    // Strings are kept without added quotes; true becomes the text "true". The length limit below
    // applies to both forms, so long JSON text may be cut mid-value.
    std::string text = value.is_string() ? value.get<std::string>() : core::json_compact(value);
    prefs[name] = core::utf8_prefix(text, CLIENT_PREF_MAX_CHARS);
  }
  write_prefs(prefs);
}

void strip_saved_passwords_from_client_prefs() {
  try {
    std::lock_guard lock(client_prefs_mutex());
    auto text = core::read_file(client_prefs_path());
    if (!text) return;
    auto prefs = core::json_parse(*text);
    if (!prefs || !prefs->is_object()) return;
    bool changed = false;
    for (const char* key : {"zuno:adminAccount", "zuno:accounts"}) {
      auto it = prefs->find(key);
      if (it == prefs->end() || !it->is_string()) continue;
      // Each account entry is a string that itself contains JSON, so it is parsed a second time
      // and stored back as text: "[{\"pw\":\"x\"}]" ends up as "[{}]". Entries that do not parse
      // stay untouched.
      auto accounts = core::json_parse(it->get<std::string>());
      if (!accounts || !strip_pw(*accounts)) continue;
      *it = core::json_spaced(*accounts);
      changed = true;
    }
    if (changed) write_prefs(*prefs);
  } catch (...) {
    // A failed strip is retried at the next start.
  }
}

}  // namespace zuno::settings
