// The settings file config.json in the data directory, and the auto-index switch kept there.
#pragma once

#include <filesystem>

#include "core/json.hpp"

namespace zuno::settings {

std::filesystem::path config_path();

// The settings object; an empty object when the file is missing, unreadable, not valid JSON or
// not an object.
core::Json read_config();

// Prepares the data directory and writes the whole object (indented by two spaces). Callers read
// the whole object, change their keys and write it back, so unknown keys survive. The file is
// replaced by a rename, so a concurrent reader never sees half of it. Throws core::Error(io).
void write_config(const core::Json& config);

// `auto_index_enabled`, true when absent.
bool load_auto_index_enabled();
void save_auto_index_enabled(bool enabled);

}  // namespace zuno::settings
