// The settings taken from environment variables, read once when the process starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zuno::settings {

struct EnvSettings {
  std::string zuno_data_dir;           // ZUNO_DATA_DIR, trimmed, "~" expanded; "" = unset
  std::optional<std::string> appdata;  // APPDATA (Windows base of the data directory)
  std::optional<std::string> xdg_data_home;
  std::string admin_phone = "13800000000";  // ZUNO_ADMIN_PHONE
  std::string admin_password;               // ZUNO_ADMIN_PASSWORD; no built-in default
  double index_watchdog_sec = 7200;         // ZUNO_INDEX_WATCHDOG_SEC
  long long auto_index_interval_seconds = 600;
  int index_workers = 16;  // at least 1
  int scan_workers = 16;   // at least 1
  int scan_stall_sec = 60;  // at least 10
  double ai_render_timeout_sec = 60;
  // ZUNO_MAX_QUERY_MEGAPIXELS: an uploaded query claiming more pixels is refused before decoding.
  double max_query_megapixels = 250;
  long long region_index_min_height = 2200;
  double region_index_min_aspect = 2.4;
  long long region_index_source_max_width = 1400;
  long long region_index_tile_min_height = 900;
  long long region_index_tile_max_height = 2600;
  long long region_index_max_tiles = 120;
  double region_index_overlap = 0.5;  // clamped to 0 .. 0.85 where it is used
  std::vector<double> region_index_tile_factors = {1.45, 1.6, 2.0};
  std::string image_search_cache_dir;  // IMAGE_SEARCH_CACHE_DIR; "" = DATA_DIR/preview-cache
  long long session_ttl_seconds = 2592000;
  long long login_max_failures = 5;
  long long login_lockout_seconds = 600;
  std::string sms_push_url;
  std::string feedback_push_url;
  std::string cloud_url;  // ZUNO_CLOUD_URL, trimmed, trailing "/" removed
  long long max_body_mb = 128;  // ZUNO_MAX_BODY_MB: request body limit of the service, MiB
  // ZUNO_STOP_GRACE_SEC: how long a stopping service lets requests already received finish.
  double stop_grace_sec = 5;
  // AUTO_FULL_INDEX_HOURS: an automatic run is a full run (every file's size and time checked)
  // when the last full run is at least this old; 0 = never.
  double auto_full_index_hours = 24;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Builds the settings from a lookup (the process environment in production, a table in tests).
// A whole or decimal number that does not parse throws core::Error(invalid_input) naming the
// variable and its value; it never falls back to the default.
EnvSettings parse_env_settings(const EnvLookup& lookup);

// Reads the process environment once; later calls return the same settings. main() calls it
// before anything else so that a malformed value stops start-up.
const EnvSettings& env();

// The few settings read at every use rather than at start-up: the variable's value, trimmed,
// or "" when unset (WINDOWS_SHARE_ROOT, LOCAL_SHARE_MOUNT, ZUNO_UPDATE_MANIFEST_URL).
std::string env_text_now(const char* name);

}  // namespace zuno::settings
