// The environment-settings table.
#include "settings/env.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "core/error.hpp"
#include "core/text.hpp"

namespace zuno::settings {
namespace {

// Turns environment variables into one EnvSettings value. parse_env_settings starts from the
// struct's defaults and asks a Reader for one variable after another; an unset number leaves its
// default alone, while one that does not parse ends the whole parse with the exception thrown
// here. The lookup is a parameter, so the same parsing runs on the process environment or on a
// table. env() keeps the first successful result for the life of the process, and env_text_now
// goes round that cache and reads the environment at each call.
[[noreturn]] void malformed(const char* name, const std::string& value, const char* kind) {
  throw core::Error(core::ErrorKind::invalid_input, std::string("环境变量 ") + name + " 的值无效：\"" +
                                                        value + "\"（应为" + kind + "）");
}

std::optional<double> parse_decimal(std::string_view raw) {
  std::string t = core::trim(raw);
  if (t.empty()) return std::nullopt;
  // strtod alone would also take hexadecimal such as "0x10"; this filter has no "x", so that is
  // refused. The letters let "inf", "infinity" and "nan" through, so callers that need a finite or
  // ordered value must check for it.
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E' ||
          std::string_view("infatyINFATY").find(c) != std::string_view::npos))
      return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // Both tests are needed: the first catches text with no number in it, the second a number
  // followed by something else, such as "5e" or "1.5.2".
  if (end == t.c_str() || *end != '\0') return std::nullopt;
  return v;
}

struct Reader {
  const EnvLookup& lookup;

  std::optional<std::string> raw(const char* name) const { return lookup(name); }

  std::string text(const char* name, const std::string& fallback = "") const {
    auto v = raw(name);
    // The fallback stands in for an unset variable only; one that is set but empty gives the empty
    // text.
    return v ? *v : fallback;
  }

  template <class T>
  void whole(const char* name, T& target) const {
    auto v = raw(name);
    if (!v) return;
    auto n = core::parse_whole_number(*v);
    if (!n) malformed(name, *v, "整数");
    target = static_cast<T>(*n);
  }

  // Smaller values become `least`; the upper end only keeps the value an int.
  void whole_at_least(const char* name, long long least, int& target) const {
    // Starting from the current target keeps the default when the variable is unset. The wide type
    // holds the number until it is clamped: with a least of 1, a parsed 0 becomes 1 and 5000000000
    // becomes 2147483647 instead of wrapping.
    long long value = target;
    whole(name, value);
    target = static_cast<int>(std::clamp(value, least, static_cast<long long>(INT_MAX)));
  }

  void decimal(const char* name, double& target) const {
    auto v = raw(name);
    if (!v) return;
    auto n = parse_decimal(*v);
    if (!n) malformed(name, *v, "数字");
    target = *n;
  }
};

}  // namespace

EnvSettings parse_env_settings(const EnvLookup& lookup) {
  EnvSettings s;
  Reader r{lookup};
  s.zuno_data_dir = core::expand_user(core::trim(r.text("ZUNO_DATA_DIR")));
  s.appdata = r.raw("APPDATA");
  s.xdg_data_home = r.raw("XDG_DATA_HOME");
  s.admin_phone = core::trim(r.text("ZUNO_ADMIN_PHONE", s.admin_phone));
  s.admin_password = r.text("ZUNO_ADMIN_PASSWORD");
  r.decimal("ZUNO_INDEX_WATCHDOG_SEC", s.index_watchdog_sec);
  r.whole("AUTO_INDEX_INTERVAL_SECONDS", s.auto_index_interval_seconds);
  r.whole_at_least("INDEX_WORKERS", 1, s.index_workers);
  r.whole_at_least("SCAN_WORKERS", 1, s.scan_workers);
  r.whole_at_least("SCAN_STALL_SEC", 10, s.scan_stall_sec);
  r.decimal("ZUNO_AI_RENDER_TIMEOUT_SEC", s.ai_render_timeout_sec);
  r.decimal("ZUNO_MAX_QUERY_MEGAPIXELS", s.max_query_megapixels);
  r.whole("REGION_INDEX_MIN_HEIGHT", s.region_index_min_height);
  r.decimal("REGION_INDEX_MIN_ASPECT", s.region_index_min_aspect);
  r.whole("REGION_INDEX_SOURCE_MAX_WIDTH", s.region_index_source_max_width);
  r.whole("REGION_INDEX_TILE_MIN_HEIGHT", s.region_index_tile_min_height);
  r.whole("REGION_INDEX_TILE_MAX_HEIGHT", s.region_index_tile_max_height);
  r.whole("REGION_INDEX_MAX_TILES", s.region_index_max_tiles);
  r.decimal("REGION_INDEX_OVERLAP", s.region_index_overlap);
  if (auto factors = r.raw("REGION_INDEX_TILE_FACTORS")) {
    // A variable that is set replaces the default list and does not add to it. Blank items are
    // skipped, so "1.5,,2" gives 1.5 and 2, and a value of blanks and commas leaves the list
    // empty.
    s.region_index_tile_factors.clear();
    for (const auto& item : core::split(*factors, ',')) {
      if (core::trim(item).empty()) continue;
      auto v = parse_decimal(item);
      if (!v) malformed("REGION_INDEX_TILE_FACTORS", *factors, "逗号分隔的数字");
      s.region_index_tile_factors.push_back(*v);
    }
  }
  s.image_search_cache_dir = r.text("IMAGE_SEARCH_CACHE_DIR");
  r.whole("ZUNO_SESSION_TTL_SECONDS", s.session_ttl_seconds);
  r.whole("ZUNO_LOGIN_MAX_FAILURES", s.login_max_failures);
  r.whole("ZUNO_LOGIN_LOCKOUT_SECONDS", s.login_lockout_seconds);
  s.sms_push_url = core::trim(r.text("ZUNO_SMS_PUSH_URL"));
  s.feedback_push_url = core::trim(r.text("ZUNO_FEEDBACK_PUSH_URL"));
  s.cloud_url = core::trim(r.text("ZUNO_CLOUD_URL"));
  while (!s.cloud_url.empty() && s.cloud_url.back() == '/') s.cloud_url.pop_back();
  r.whole("ZUNO_MAX_BODY_MB", s.max_body_mb);
  r.decimal("ZUNO_STOP_GRACE_SEC", s.stop_grace_sec);
  // Written as a negation because NaN fails every comparison: "nan" and negative values both
  // become 0 here, and the next line brings infinity down to 3600.
  if (!(s.stop_grace_sec >= 0)) s.stop_grace_sec = 0;
  s.stop_grace_sec = std::min(s.stop_grace_sec, 3600.0);
  r.decimal("AUTO_FULL_INDEX_HOURS", s.auto_full_index_hours);
  if (!(s.auto_full_index_hours >= 0)) s.auto_full_index_hours = 0;
  return s;
}

const EnvSettings& env() {
  // A local static is initialised once even when threads race for it. If parsing throws, it stays
  // uninitialised and the next call parses again.
  static const EnvSettings settings = parse_env_settings([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
  return settings;
}

std::string env_text_now(const char* name) {
  const char* v = std::getenv(name);
  return v ? core::trim(v) : std::string();
}

}  // namespace zuno::settings
