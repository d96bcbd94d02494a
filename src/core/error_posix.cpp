// The stack capture with glibc's backtrace.
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/error.hpp"

namespace zuno::core {
namespace {

// Captures the current call stack and prints it outermost call first. Each raw symbol line is cut
// apart, its function name demangled where there is one, and the lines are then joined in reverse.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return (status == 0 && out) ? std::string(out.get()) : std::string(name);
}

// backtrace_symbols gives "binary(mangled+0x12) [0xaddr]"; show the demangled function.
std::string format_frame(const char* raw) {
  // "app(_Z3foov+0x12) [0x1]" becomes "  at foo() (app)".
  std::string text(raw);
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  // An empty name, as in "app(+0x12)", has the plus right after the parenthesis and keeps the raw
  // text, which still holds the offset.
  if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
    std::string mangled = text.substr(open + 1, plus - open - 1);
    return "  at " + demangle(mangled.c_str()) + " (" + text.substr(0, open) + ")";
  }
  return "  at " + text;
}

}  // namespace

std::string capture_stack_trace(int skip_frames) {
  void* frames[64];
  // Only the 64 innermost frames are kept; deeper stacks lose their outermost callers.
  int n = backtrace(frames, 64);
  // The array and its strings are one malloc'ed block, so a single free releases them all.
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  if (!symbols) return {};
  std::vector<std::string> lines;
  // Frame 0 is this function itself, which is why callers skip at least one.
  for (int i = skip_frames; i < n; ++i) lines.push_back(format_frame(symbols.get()[i]));
  std::string out = "Traceback (most recent call last):\n";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it + "\n";
  return out;
}

}  // namespace zuno::core
