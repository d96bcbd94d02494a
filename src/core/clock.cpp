// Wall-clock helpers.
#include "core/clock.hpp"

#include <chrono>
#include <cmath>
#include <ctime>

namespace zuno::core {

// Reads the system clock as fractional Unix seconds and turns such times into local or UTC fields
// and text.
double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::tm utc_tm(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

std::string local_time_text(double unix_seconds, const char* format) {
  // Floor keeps times before 1970 in their own second: -0.5 becomes -1, where the cast alone would
  // give 0.
  std::time_t t = static_cast<std::time_t>(std::floor(unix_seconds));
  std::tm tm = local_tm(t);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

double round2(double seconds) { return std::nearbyint(seconds * 100.0) / 100.0; }

}  // namespace zuno::core
