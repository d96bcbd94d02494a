// Location and once-per-process preparation of the data directory, with the legacy-folder copy.
#include "settings/data_dir.hpp"

#include <atomic>
#include <iostream>
#include <mutex>
#include <set>
#include <system_error>

#include "core/error.hpp"
#include "core/text.hpp"
#include "settings/app_paths.hpp"
#include "settings/client_prefs.hpp"
#include "settings/env.hpp"
#include "settings/zuno_version.hpp"

namespace zuno::settings {
namespace fs = std::filesystem;
namespace {

fs::path expand_with_home(const std::string& text, const fs::path& home) {
  if (text.empty() || text[0] != '~') return fs::path(text);
  if (text.size() == 1) return home;
  if (text[1] == '/' || text[1] == '\\') return home / text.substr(2);
  return fs::path(text);
}

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// The packaged-build location for a folder name, by operating system.
fs::path app_data_dir_named(const DataDirFacts& facts, std::string_view name) {
  switch (facts.os) {
    case OsFamily::macos:
      return facts.home / "Library" / "Application Support" / std::string(name);
    case OsFamily::windows: {
      fs::path base = non_empty(facts.appdata) ? fs::path(*facts.appdata)
                                               : facts.home / "AppData" / "Roaming";
      return base / std::string(name);
    }
    case OsFamily::other:
      break;
  }
  fs::path base = non_empty(facts.xdg_data_home) ? expand_with_home(*facts.xdg_data_home, facts.home)
                                                 : facts.home / ".local" / "share";
  return base / std::string(name);
}

fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  abs = abs.lexically_normal();
  // "a/b/" and "a/b" name the same folder.
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

struct DataDirState {
  std::mutex mutex;
  fs::path dir;
  bool computed = false;
  std::atomic<bool> prepared{false};
};

DataDirState& state() {
  static DataDirState s;
  return s;
}

void report_copy_failure(const fs::path& source, const std::exception& error) {
  std::string trace;
  if (const auto* e = dynamic_cast<const core::Error*>(&error)) trace = e->stack_trace();
  if (trace.empty()) trace = core::capture_stack_trace(2);
  std::cerr << trace << core::exception_type_name(error) << ": " << error.what() << " ("
            << source.string() << ")\n";
  std::cerr.flush();
}

// Copies through a temporary name so that a copy cut short never leaves a partial file that
// would then block every later attempt.
void copy_one(const fs::path& source, const fs::path& target) {
  fs::path tmp = target;
  tmp += ".migrating.tmp";
  std::error_code ec;
  fs::remove(tmp, ec);
  fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    auto mtime = fs::last_write_time(source, ec);
    if (!ec) fs::last_write_time(tmp, mtime, ec);
  }
  if (!ec) {
    auto perms = fs::status(source, ec).permissions();
    if (!ec) fs::permissions(tmp, perms, fs::perm_options::replace, ec);
  }
  if (!ec) fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw core::Error(core::ErrorKind::io, "cannot copy " + source.string() + " to " +
                                               target.string() + ": " + ec.message());
  }
}

}  // namespace

DataDirFacts current_data_dir_facts() {
  DataDirFacts facts;
#if defined(_WIN32)
  facts.os = OsFamily::windows;
#elif defined(__APPLE__)
  facts.os = OsFamily::macos;
#else
  facts.os = OsFamily::other;
#endif
  const EnvSettings& settings = env();
  facts.zuno_data_dir = settings.zuno_data_dir;
  facts.appdata = settings.appdata;
  facts.xdg_data_home = settings.xdg_data_home;
  facts.home = core::home_dir();
  facts.app_dir = app_dir();
  facts.frozen = IS_FROZEN;
  return facts;
}

fs::path default_data_dir(const DataDirFacts& facts) {
  std::string override_dir = core::trim(facts.zuno_data_dir);
  if (!override_dir.empty()) return expand_with_home(override_dir, facts.home);
  if (!facts.frozen) return facts.app_dir / "data";
  return app_data_dir_named(facts, APP_PRODUCT_NAME);
}

fs::path default_data_dir() { return default_data_dir(current_data_dir_facts()); }

fs::path legacy_app_data_dir(const DataDirFacts& facts) {
  if (!facts.frozen || LEGACY_APP_DATA_DIR_NAME == APP_PRODUCT_NAME) return default_data_dir(facts);
  return app_data_dir_named(facts, LEGACY_APP_DATA_DIR_NAME);
}

fs::path legacy_app_data_dir() { return legacy_app_data_dir(current_data_dir_facts()); }

fs::path legacy_bundle_data_dir() { return app_dir() / "data"; }

const fs::path& data_dir() {
  DataDirState& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.computed) {
    s.dir = default_data_dir();
    s.computed = true;
  }
  return s.dir;
}

fs::path default_db_path() { return data_dir() / "image_index.sqlite3"; }

void copy_legacy_files(const fs::path& target, const std::vector<fs::path>& candidates) {
  const fs::path target_abs = absolute_normal(target);
  std::set<fs::path> handled;
  for (const fs::path& candidate : candidates) {
    fs::path abs = absolute_normal(candidate);
    if (handled.count(abs) || abs == target_abs) continue;
    handled.insert(abs);
    std::error_code ec;
    if (!fs::exists(abs, ec)) continue;
    for (std::string_view name : MIGRATABLE_DATA_FILES) {
      fs::path source = abs / std::string(name);
      fs::path dest = target / std::string(name);
      try {
        if (!fs::is_regular_file(source, ec)) continue;
        // Anything already there, even a dangling link, is the user's and stays.
        if (fs::exists(fs::symlink_status(dest, ec))) continue;
        copy_one(source, dest);
      } catch (const std::exception& error) {
        report_copy_failure(source, error);
      }
    }
  }
}

void prepare_data_dir_once() {
  DataDirState& s = state();
  if (s.prepared.load()) return;
  const fs::path dir = data_dir();
  {
    std::lock_guard lock(s.mutex);
    if (s.prepared.load()) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec && !fs::is_directory(dir))
      throw core::Error(core::ErrorKind::io, "cannot create " + dir.string() + ": " + ec.message());
    s.prepared.store(true);
  }
  try {
    strip_saved_passwords_from_client_prefs();
  } catch (...) {
    // Stripping is best effort; the next start tries again.
  }
  if (!IS_FROZEN) return;
  copy_legacy_files(dir, {legacy_bundle_data_dir(), legacy_app_data_dir()});
}

void ensure_dirs() { prepare_data_dir_once(); }

void set_data_dir_for_tests(const fs::path& dir) {
  DataDirState& s = state();
  std::lock_guard lock(s.mutex);
  s.dir = dir;
  s.computed = true;
  s.prepared.store(false);
}

}  // namespace zuno::settings
