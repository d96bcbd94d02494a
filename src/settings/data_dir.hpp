// Where the per-installation data directory is, and its one-time preparation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuno::settings {

inline constexpr std::string_view LEGACY_APP_DATA_DIR_NAME = "Zuno-2.0";

// Files that may be carried over from a folder an earlier version used, in the order tried.
inline constexpr std::string_view MIGRATABLE_DATA_FILES[] = {
    "image_index.sqlite3",     "config.json",          "users.json",
    "sessions.json",           "ignored_index_errors.json", "last_index_errors.json",
    "last_index_errors.jsonl", "zuno-runtime.log.jsonl",
};

enum class OsFamily { windows, macos, other };

// The facts the location rules depend on, so that every platform's rule can be checked anywhere.
struct DataDirFacts {
  OsFamily os = OsFamily::other;
  std::string zuno_data_dir;                 // already trimmed and "~"-expanded; "" = unset
  std::optional<std::string> appdata;        // APPDATA
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
  std::filesystem::path home;                // the user's home folder
  std::filesystem::path app_dir;             // APP_DIR
  bool frozen = false;                       // IS_FROZEN
};

// The facts of this process (the running system, its environment settings, home and APP_DIR).
DataDirFacts current_data_dir_facts();

std::filesystem::path default_data_dir(const DataDirFacts& facts);
std::filesystem::path default_data_dir();
std::filesystem::path legacy_app_data_dir(const DataDirFacts& facts);
std::filesystem::path legacy_app_data_dir();
// APP_DIR/data, where the first packaged versions kept their files.
std::filesystem::path legacy_bundle_data_dir();
inline const std::filesystem::path LEGACY_BUNDLE_DATA_DIR = legacy_bundle_data_dir();

// DATA_DIR: computed once per process.
const std::filesystem::path& data_dir();
// DATA_DIR/image_index.sqlite3.
std::filesystem::path default_db_path();

// Creates DATA_DIR and does the once-per-process work (password strip, legacy copy).
void prepare_data_dir_once();
// The same as prepare_data_dir_once; every writer into DATA_DIR calls it first.
void ensure_dirs();

// Tests only: points DATA_DIR at `dir` and forgets that the directory was prepared.
void set_data_dir_for_tests(const std::filesystem::path& dir);

// The copy step of the preparation, for a given target and candidates (in order of precedence).
void copy_legacy_files(const std::filesystem::path& target,
                       const std::vector<std::filesystem::path>& candidates);

}  // namespace zuno::settings
