// The system's facts on Windows.
#include <windows.h>
#include <shlobj.h>

#include <cstdlib>

#include "core/system_info.hpp"
#include "core/wide_text_windows.hpp"

namespace zuno::core {

// Answers from a fixed name, the environment and system calls, with an empty string or 0 when a
// value cannot be had.
std::string os_sysname() { return "Windows_NT"; }

std::string os_machine() {
  const char* arch = std::getenv("PROCESSOR_ARCHITECTURE");
  return arch ? std::string(arch) : std::string();
}

std::uint64_t physical_memory_bytes() {
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the size is filled in beforehand.
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? static_cast<std::uint64_t>(status.ullTotalPhys) : 0;
}

std::string account_home_folder() {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path))) out = narrow(path);
  // The path must be freed whether or not the call succeeded; null is allowed here.
  CoTaskMemFree(path);
  return out;
}

}  // namespace zuno::core
