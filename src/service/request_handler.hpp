// SimilarImageHandler: the step between the listener and the route tables. It refuses POSTs from
// other sites, forwards account paths in cloud mode, applies the row's gate and body type, calls
// the row's handler, turns errors that escape it into answers (bad request data, core::Error
// invalid_input, 400 with its message and no record; anything else 500 with an exception
// record), and adds the safety headers to every answer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/http_types.hpp"
#include "service/http_server.hpp"

namespace zuno::service {

class AppState;

class SimilarImageHandler {
 public:
  // `state` may be null (then handlers that need it answer 500 "App state is not initialized").
  explicit SimilarImageHandler(std::shared_ptr<AppState> state);

  // The answer to one parsed request; never throws. Methods other than GET and POST get 501.
  core::HttpResponse handle(const core::HttpRequest& request) const;

  // The answer of a row that can answer at once (see Route::quick), with the same gate, cloud
  // forwarding rule and headers as handle(); nothing when the request must go through handle()
  // (any other row, or the row cannot answer without waiting). Never throws.
  std::optional<LoopAnswer> handle_quick(const core::HttpRequest& request) const;

  // One line on standard error: "{client} - - [05/Mar/2026 14:02:09] {message}".
  static void log_message(const std::string& client_ip, const std::string& message);

  AppState* state() const { return state_.get(); }

  // The refusal of a request that its headers alone decide: another site's POST (403), the
  // row's gate (401, 403) and a body type the row does not read (415); nothing when it may go
  // on. The body is not read (only Content-Length tells whether there is one), so the connection
  // layer may ask before reading it; handle() asks again. Errors of the gate propagate.
  std::optional<core::HttpResponse> refusal(const core::HttpRequest& request) const;

 private:
  core::HttpResponse answer(const core::HttpRequest& request) const;
  core::HttpResponse dispatch(const core::HttpRequest& request) const;
  static core::HttpResponse server_fault(const core::HttpRequest& request, const std::exception& error);

  std::shared_ptr<AppState> state_;
};

}  // namespace zuno::service
