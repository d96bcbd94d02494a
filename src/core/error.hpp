// The one error type of the product: a kind for policy decisions and the user-facing message.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zuno::core {

enum class ErrorKind {
  not_found,        // a file or record that does not exist (or vanished)
  not_a_directory,  // a path that should be a folder is not
  undecodable,      // content no decoder recognises ("cannot identify image file")
  render_failed,    // a design file whose picture could not be made
  invalid_input,    // bad arguments or request data
  database,         // SQLite failures
  io,               // other filesystem or stream failures
  unavailable,      // an optional component or a remote peer is missing
  timeout,          // a time limit was reached
  resource,         // memory or another budget exceeded
  internal,         // a broken invariant
};

// Name of the kind ("not_found", ...), for logs.
std::string_view error_kind_name(ErrorKind kind);

// Raised where a failure happens; what() is the message exactly as the product shows it.
// The stack at the point of construction is kept for the exception log.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message);
  ErrorKind kind() const noexcept { return kind_; }
  const std::string& stack_trace() const noexcept { return stack_; }

 private:
  ErrorKind kind_;
  std::string stack_;
};

// The current call stack as text, one frame per line, innermost frame last (as Python prints it).
std::string capture_stack_trace(int skip_frames = 1);

// Readable type name of an exception ("Error", "std::bad_alloc", ...).
std::string exception_type_name(const std::exception& e);

}  // namespace zuno::core
