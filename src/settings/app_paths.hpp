// Where the program runs from: packaged flag, program, resource and web folders.
#pragma once

#include <filesystem>

namespace zuno::settings {

// True for the installed application (built with -DZUNO_PACKAGED=ON), false for a development
// build, which runs from its source tree.
#ifdef ZUNO_PACKAGED
inline constexpr bool IS_FROZEN = true;
#else
inline constexpr bool IS_FROZEN = false;
#endif

// Folder of the resolved executable when packaged, else the top of the source tree.
const std::filesystem::path& app_dir();
// Folder holding the packaged resources (the web folder's parent); APP_DIR in development.
const std::filesystem::path& resource_dir();
// resource_dir() / "web".
const std::filesystem::path& web_dir();

// The same folders under the names the rest of the product uses for them.
inline const std::filesystem::path& APP_DIR = app_dir();
inline const std::filesystem::path& RESOURCE_DIR = resource_dir();
inline const std::filesystem::path& WEB_DIR = web_dir();

}  // namespace zuno::settings
