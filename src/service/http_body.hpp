// Reading request bodies: JSON objects and multipart form uploads.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/http_types.hpp"
#include "core/json.hpp"

namespace zuno::service {

// The body as a JSON object (core::json_parse_body_object): an empty body gives {}; text that is
// not UTF-8, not JSON, nested too deep or not an object raises core::Error(invalid_input), which
// handlers answer 400 (with their own prefix) or leave to the dispatcher's 400.
core::Json read_json_body(const core::HttpRequest& request);

struct MultipartPart {
  std::optional<std::string> filename;
  std::string content_type = "text/plain";
  std::string data;  // the payload, base64 / quoted-printable transfer encodings undone
};

// The parts of a multipart body by name (the boundary comes from the Content-Type header): parts
// without a name are left out, a later part of the same name replaces an earlier one. A body that
// is not multipart gives an empty map.
std::map<std::string, MultipartPart> parse_multipart(const core::HttpHeaders& headers,
                                                     const std::string& body);

}  // namespace zuno::service
