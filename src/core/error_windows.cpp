// The stack capture on Windows: return addresses, shown against the executable's load address
// (resolved with addr2line on the build machine).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zuno::core {

std::string capture_stack_trace(int skip_frames) {
  void* frames[64];
  const USHORT n = RtlCaptureStackBackTrace(static_cast<DWORD>(skip_frames), 64, frames, nullptr);
  const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
  std::vector<std::string> lines;
  for (USHORT i = 0; i < n; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "  at zuno.exe+0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i]) - base));
    lines.emplace_back(line);
  }
  std::string out = "Traceback (most recent call last):\n";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it + "\n";
  return out;
}

}  // namespace zuno::core
