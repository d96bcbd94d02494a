// The terminal progress reporter of the `index` command.
#pragma once

#include <ostream>

#include "core/json.hpp"

namespace zuno::core {

// True when `processed` equals `total` or is a multiple of 100. A missing `processed` counts as
// 0; a missing `total` never equals.
bool should_print_progress(const Json& record);

// Prints the record's `message` (empty if absent) on its own line when should_print_progress.
// Flushes only when it prints, so skipped records cost next to nothing.
void print_index_progress(const Json& record, std::ostream& out);

}  // namespace zuno::core
