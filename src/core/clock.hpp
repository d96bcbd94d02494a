// Wall-clock helpers.
#pragma once

#include <ctime>
#include <string>

namespace zuno::core {

// Unix time in seconds with fraction.
double unix_now();
// Local time of a Unix time as strftime text ("%Y-%m-%d %H:%M:%S" by default).
std::string local_time_text(double unix_seconds, const char* format = "%Y-%m-%d %H:%M:%S");
// The broken-down local time and UTC of a time_t (thread-safe on every system).
std::tm local_tm(std::time_t t);
std::tm utc_tm(std::time_t t);
// Seconds rounded to two decimals, as durations are reported.
double round2(double seconds);

}  // namespace zuno::core
