// Test helpers that POSIX and Windows spell differently: a fresh temporary folder and the
// process environment.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zuno::test_support {

// A new folder "<tag>-XXXXXX" under the system's temporary folder (mkdtemp).
inline std::filesystem::path make_unique_temp_dir(const std::string& tag) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 random(seed());
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = tag + "-";
    for (int i = 0; i < 6; ++i) name += letters[random() % 36];
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) return base / name;
    if (ec) break;
  }
  throw std::runtime_error("mkdtemp failed");
}

inline void set_env(const char* name, const char* value, int overwrite = 1) {
#ifdef _WIN32
  if (overwrite || !::getenv(name)) ::_putenv_s(name, value);
#else
  ::setenv(name, value, overwrite);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

}  // namespace zuno::test_support
