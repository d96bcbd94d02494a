// The command line of a Windows child process, built from an argument vector so that the child's
// CommandLineToArgvW (and the C runtime) reads back exactly the same arguments. Portable, so that
// it is tested everywhere.
#pragma once

#include <string>
#include <vector>

namespace zuno::core {

// Each argument quoted only when it must be (empty, or holding a space, tab or quote);
// backslashes are doubled only before a quote, as the Windows rules want.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace zuno::core
