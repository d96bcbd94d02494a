// libcurl easy handles, one per request.
#include "core/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/text.hpp"

namespace zuno::core {
namespace {

// Performs one blocking HTTP request on a fresh curl handle and collects the answer. While the
// transfer runs, libcurl hands body chunks and header lines to two callbacks, which write through
// a shared sink into the response being built. The sink also records whether the size limit
// stopped the transfer, so that the error text can say so afterwards.
struct Sink {
  std::string* body;
  HttpHeaders* headers;
  std::size_t max_bytes;
  bool too_large = false;
};

void global_init_once() {
  // Global setup must not run concurrently with itself, so call_once makes parallel first requests
  // wait for one initialisation.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  // A limit of 0 means none. With a limit of 100 and 90 bytes held, a chunk of 20 is refused
  // whole.
  if (sink->max_bytes && sink->body->size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, n);
  return n;
}

// libcurl calls this once per header line. Lines of no interest still return n, because any other
// count would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    sink->headers->clear();  // a new answer (after 100 Continue or a redirect)
    return n;
  }
  std::size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is dropped here.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  // Repeated names, such as several Set-Cookie lines, stay separate entries in the order received.
  sink->headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

}  // namespace

// Copies the headers into a temporary request to reuse its lookup, so answers match names the same
// way requests do.
std::optional<std::string> HttpClientResponse::header(std::string_view name) const {
  HttpRequest probe;
  probe.headers = headers;
  return probe.header(name);
}

// Transport failures are reported in error with ok false. An HTTP status such as 404 is a
// completed transfer and so gives ok true.
HttpClientResponse http_request(const HttpClientRequest& request) {
  global_init_once();
  HttpClientResponse out;
  CURL* curl = curl_easy_init();
  if (!curl) {
    out.error = "curl_easy_init failed";
    return out;
  }
  Sink sink{&out.body, &out.headers, request.max_bytes};
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers)
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip for POST bodies.
  header_list = curl_slist_append(header_list, "Expect:");
  // A POST carries the Content-Type it was given, or none (libcurl would declare a form).
  const bool typed = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& h) {
    return ascii_lower(h.first) == "content-type";
  });
  if (request.method == "POST" && !typed)
    header_list = curl_slist_append(header_list, "Content-Type:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole transfer, connecting included; 2.5 seconds become 2500 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_sec * 1000));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout_sec * 1000));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (!request.use_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so the request body must stay unchanged until the transfer
    // ends. The explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) {
    out.ok = true;
    out.status = static_cast<int>(status);
  } else {
    // An abort from on_body surfaces as a general write error, so the flag picks the clearer text.
    out.error = sink.too_large ? "response too large" : curl_easy_strerror(code);
    // A failed transfer may have delivered part of the body, which must not pass for an answer.
    out.body.clear();
    out.status = 0;
  }
  // The handle refers to this list without copying it, so it is freed only after the transfer.
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);
  return out;
}

}  // namespace zuno::core
