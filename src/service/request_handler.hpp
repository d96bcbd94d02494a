// SimilarImageHandler: the step between the listener and the route tables. It forwards account
// paths in cloud mode, applies the login gate, calls the row's handler and turns errors that
// escape it into answers: bad request data (core::Error invalid_input) 400 with its message and
// no record, anything else 500 with an exception record.
#pragma once

#include <memory>
#include <string>

#include "core/http_types.hpp"

namespace zuno::service {

class AppState;

class SimilarImageHandler {
 public:
  // `state` may be null (then handlers that need it answer 500 "App state is not initialized").
  explicit SimilarImageHandler(std::shared_ptr<AppState> state);

  // The answer to one parsed request; never throws. Methods other than GET and POST get 501.
  core::HttpResponse handle(const core::HttpRequest& request) const;

  // One line on standard error: "{client} - - [05/Mar/2026 14:02:09] {message}".
  static void log_message(const std::string& client_ip, const std::string& message);

  AppState* state() const { return state_.get(); }

 private:
  core::HttpResponse dispatch(const core::HttpRequest& request) const;
  static core::HttpResponse server_fault(const core::HttpRequest& request, const std::exception& error);

  std::shared_ptr<AppState> state_;
};

}  // namespace zuno::service
