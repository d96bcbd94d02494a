// This machine's client preferences (client_prefs.json in the data directory).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/json.hpp"

namespace zuno::settings {

inline constexpr std::size_t CLIENT_PREF_MAX_CHARS = 20000;

std::filesystem::path client_prefs_path();

// The preferences object; an empty object when the file is missing, unreadable, invalid or not an
// object. Takes no lock: writers replace the file by a rename, so a reader sees old or new.
core::Json read_client_prefs();

// Sets one preference (text, cut to its first 20000 characters; other values are stored as their
// compact JSON text); a null value removes the key. Throws core::Error(io) when the file cannot be
// written.
void update_client_pref(std::string_view key, const core::Json& value);

// Removes the "pw" member from the remembered accounts ("zuno:adminAccount", "zuno:accounts").
// Writes only when something changed; never throws.
void strip_saved_passwords_from_client_prefs();

}  // namespace zuno::settings
