// Location and once-per-process preparation of the data directory, with the legacy-folder copy.
#include "settings/data_dir.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/error.hpp"
#include "core/fs.hpp"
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

// Temporary names that earlier versions wrote without a process id.
constexpr std::string_view LEGACY_TEMP_SUFFIXES[] = {".tmp", ".migrating.tmp"};

// No write takes this long: a temporary file this old is left over even if a process with its
// id runs (ids are reused).
constexpr auto TEMP_FILE_MAX_AGE = std::chrono::hours(1);

bool process_may_run(long long pid) {
#if defined(_WIN32)
  (void)pid;
  return true;  // only the age decides
#else
  if (pid <= 0 || pid > 0x7fffffff) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

long long own_pid() {
#if defined(_WIN32)
  return _getpid();
#else
  return ::getpid();
#endif
}

// A temporary file of a write that never finished (the writer was killed or lost power): it may
// hold password hashes or tokens and is never read, so it goes. A file of another process that
// still runs and wrote it recently is a write in progress and stays.
bool is_stale_temp(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  long long pid = 0;
  if (core::is_atomic_write_temp_name(name, &pid)) {
    // This process has written nothing yet: a name with its own id is a dead namesake's.
    if (pid == own_pid() || !process_may_run(pid)) return true;
  } else {
    bool legacy = false;
    for (std::string_view suffix : LEGACY_TEMP_SUFFIXES)
      if (name.size() > suffix.size() && name.ends_with(suffix)) legacy = true;
    if (!legacy) return false;
  }
  std::error_code ec;
  auto written = fs::last_write_time(entry.path(), ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - written > TEMP_FILE_MAX_AGE ||
         !core::is_atomic_write_temp_name(name);
}

// Owner only: the folder holds password hashes, sessions, phone numbers and addresses. Only the
// files directly in it are narrowed; sub-folders (the local thumbnail cache) keep their own
// modes behind the folder's.
void secure_data_dir(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (is_stale_temp(*it)) {
      fs::remove(it->path(), entry_ec);
      continue;
    }
#if !defined(_WIN32)
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && (st.st_mode & 077) != 0)
      ::chmod(it->path().c_str(), st.st_mode & 0700);
#endif
  }
#if !defined(_WIN32)
  ::chmod(dir.c_str(), 0700);
#endif
}

void make_private_index_file(const fs::path& dir) {
#if !defined(_WIN32)
  // SQLite creates the index with 0644 and gives its -wal and -shm files the index's mode: an
  // empty file made first (an empty file is an empty database) carries 0600 to all three.
  const fs::path db = dir / "image_index.sqlite3";
  int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
#else
  (void)dir;
#endif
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
    secure_data_dir(dir);
    strip_saved_passwords_from_client_prefs();
  } catch (...) {
    // Stripping is best effort; the next start tries again.
  }
  if (IS_FROZEN) {
    copy_legacy_files(dir, {legacy_bundle_data_dir(), legacy_app_data_dir()});
    // Copies keep their source's mode; here they are narrowed like everything else.
    try {
      secure_data_dir(dir);
    } catch (...) {
    }
  }
  make_private_index_file(dir);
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
