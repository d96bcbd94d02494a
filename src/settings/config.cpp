// config.json: whole-object reads and writes.
#include "settings/config.hpp"

#include <mutex>

#include "core/fs.hpp"
#include "settings/data_dir.hpp"

namespace zuno::settings {
namespace {

// Loads and saves the settings as one JSON object; the auto-index switch is a single key within
// it. This mutex lets one thread at a time replace the file.
std::mutex& config_write_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::filesystem::path config_path() { return data_dir() / "config.json"; }

core::Json read_config() {
  auto text = core::read_file(config_path());
  if (!text) return core::Json::object();
  auto parsed = core::json_parse(*text);
  if (!parsed || !parsed->is_object()) return core::Json::object();
  return *parsed;
}

void write_config(const core::Json& config) {
  // Comes before the write because preparation may copy an older config.json, and that copy is
  // skipped once the file exists.
  ensure_dirs();
  std::lock_guard lock(config_write_mutex());
  core::write_file_atomic(config_path(), core::json_indent2(config));
}

bool load_auto_index_enabled() {
  core::Json config = read_config();
  auto it = config.find("auto_index_enabled");
  // An unreadable or invalid file also ends here, since read_config then returns an empty object.
  if (it == config.end()) return true;
  return core::json_truthy(*it);
}

void save_auto_index_enabled(bool enabled) {
  core::Json config = read_config();
  config["auto_index_enabled"] = enabled;
  write_config(config);
}

}  // namespace zuno::settings
