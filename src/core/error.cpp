// Error kinds and exception type names; the stack capture is per system (error_posix.cpp,
// error_windows.cpp).
#include "core/error.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace zuno::core {
namespace {

// Gives errors their printable names and builds the Error object with its stack. A mangled type
// name is demangled into a malloc'ed buffer that the unique_ptr frees; if that fails, the mangled
// name is returned.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return (status == 0 && out) ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
  // There is no default case, so compilers can warn about a kind without a name; a value outside
  // the enum reaches "unknown".
  switch (kind) {
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::not_a_directory: return "not_a_directory";
    case ErrorKind::undecodable: return "undecodable";
    case ErrorKind::render_failed: return "render_failed";
    case ErrorKind::invalid_input: return "invalid_input";
    case ErrorKind::database: return "database";
    case ErrorKind::io: return "io";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::resource: return "resource";
    case ErrorKind::internal: return "internal";
  }
  return "unknown";
}

// Skipping two frames is meant to drop the capture function and this constructor, so the trace
// ends at the code that raised the error.
Error::Error(ErrorKind kind, const std::string& message)
    : std::runtime_error(message), kind_(kind), stack_(capture_stack_trace(2)) {}

std::string exception_type_name(const std::exception& e) {
  // typeid on a reference to a polymorphic class gives the dynamic type, so a derived exception
  // caught as std::exception shows its own name.
  std::string name = demangle(typeid(e).name());
  if (name == "zuno::core::Error") return "Error";
  return name;
}

}  // namespace zuno::core
