// What the running system is: its name, processor, memory and the account's home folder.
#pragma once

#include <cstdint>
#include <string>

namespace zuno::core {

// The kernel's name as uname(2) gives it ("Linux", "Darwin"; "Windows_NT" on Windows).
std::string os_sysname();
// The processor architecture ("x86_64", "arm64"; PROCESSOR_ARCHITECTURE on Windows, "AMD64").
std::string os_machine();
// Physical memory in bytes; 0 when unknown.
std::uint64_t physical_memory_bytes();
// The account's home folder from the user database (not $HOME); "" when unknown.
std::string account_home_folder();

}  // namespace zuno::core
