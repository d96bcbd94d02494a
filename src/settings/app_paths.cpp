// Program and resource folders, computed once.
#include "settings/app_paths.hpp"

#include <system_error>

#include "core/process.hpp"

namespace zuno::settings {

const std::filesystem::path& app_dir() {
  static const std::filesystem::path dir = [] {
    if (IS_FROZEN) {
      std::error_code ec;
      auto exe = std::filesystem::weakly_canonical(core::current_executable_path(), ec);
      return exe.parent_path();
    }
    return std::filesystem::path(ZUNO_SOURCE_DIR);
  }();
  return dir;
}

const std::filesystem::path& resource_dir() {
  // Packages unpack their resources beside the executable; development runs read the tree.
  static const std::filesystem::path dir = app_dir();
  return dir;
}

const std::filesystem::path& web_dir() {
  static const std::filesystem::path dir = resource_dir() / "web";
  return dir;
}

}  // namespace zuno::settings
