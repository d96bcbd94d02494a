// Reading request bodies: JSON objects and multipart form uploads.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/http_types.hpp"
#include "core/json.hpp"

namespace zuno::service {

// The body as a JSON object: an empty body gives {}. Throws core::Error(invalid_input) for text
// that is not UTF-8 JSON ("请求内容不是有效的 JSON") and "JSON 内容必须是对象" for a value that is
// not an object; handlers catch it and answer 400 with their own message.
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
