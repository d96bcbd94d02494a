// Version answer.
#include "settings/zuno_version.hpp"

#include <string>

#include "core/system_info.hpp"
#include "core/text.hpp"
#include "settings/app_paths.hpp"

namespace zuno::settings {

// Apple and Windows names are fixed at compile time; elsewhere the running system is asked, with
// "linux" standing in for an empty answer.
std::string_view platform_id() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#else
  // Being static, the string is built once, even with concurrent first calls, and outlives the
  // views returned to callers.
  static const std::string name = [] {
    const std::string sysname = core::os_sysname();
    if (sysname.empty()) return std::string("linux");
    return core::ascii_lower(sysname);
  }();
  return name;
#endif
}

core::Json version_payload() {
  core::Json out = core::Json::object();
  out["name"] = std::string(APP_DISPLAY_NAME);
  out["product"] = std::string(APP_PRODUCT_NAME);
  out["version"] = std::string(APP_VERSION);
  out["build"] = std::string(APP_BUILD);
  out["channel"] = std::string(APP_CHANNEL);
  out["bundle_id"] = std::string(APP_BUNDLE_ID);
  out["platform"] = std::string(platform_id());
  out["frozen"] = IS_FROZEN;
  return out;
}

}  // namespace zuno::settings
