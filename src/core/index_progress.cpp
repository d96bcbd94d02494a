// Progress lines of the `index` command.
#include "core/index_progress.hpp"

#include <cmath>

namespace zuno::core {
namespace {

// Counts arrive as JSON numbers; a float count of 300.0 is still 300.
std::optional<double> number_member(const Json& record, const char* name) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(name);
  if (it == record.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

bool should_print_progress(const Json& record) {
  double processed = number_member(record, "processed").value_or(0.0);
  auto total = number_member(record, "total");
  if (total && *total == processed) return true;
  return std::fmod(processed, 100.0) == 0.0;
}

void print_index_progress(const Json& record, std::ostream& out) {
  if (!should_print_progress(record)) return;
  std::string message;
  if (record.is_object()) {
    auto it = record.find("message");
    if (it != record.end() && !it->is_null())
      message = it->is_string() ? it->get<std::string>() : json_compact(*it);
  }
  out << message << '\n';
  out.flush();
}

}  // namespace zuno::core
