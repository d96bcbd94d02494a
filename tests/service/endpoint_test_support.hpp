// Helpers for the endpoint tests that run against a real service: multipart uploads, pictures
// written into the library, an index run over it, and reading the runtime log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "imaging/encode.hpp"
#include "index/index_run.hpp"
#include "service/app_state.hpp"
#include "settings/runtime_log.hpp"
#include "support/service_fixture.hpp"

namespace zuno::testing {

struct FormField {
  FormField(std::string n, std::string v, std::string f = "")
      : name(std::move(n)), value(std::move(v)), filename(std::move(f)) {}
  std::string name;
  std::string value;
  std::string filename;  // "" = a plain text field
};

inline core::HttpClientRequest multipart_request(const std::string& url,
                                                 const std::vector<FormField>& fields) {
  const std::string boundary = "----zuno-test-boundary-7d1f";
  std::string body;
  for (const auto& f : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (!f.filename.empty()) body += "; filename=\"" + f.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + f.value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  core::HttpClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  req.body = std::move(body);
  req.timeout_sec = 60;
  return req;
}

// POST /api/search with the picture bytes as `image` and the other fields as given.
inline core::HttpClientResponse post_search(const ServiceFixture& svc, const std::string& cookie,
                                            const std::string& image_bytes,
                                            std::vector<FormField> fields = {},
                                            const std::string& filename = "query.png") {
  fields.insert(fields.begin(), FormField{"image", image_bytes, filename});
  return svc.request(multipart_request(svc.url("/api/search"), fields), cookie);
}

inline core::Json body_json(const core::HttpClientResponse& r) {
  auto parsed = core::json_parse(r.body);
  return parsed ? *parsed : core::Json("(not JSON) " + r.body.substr(0, 200));
}

inline std::filesystem::path write_png(const std::filesystem::path& path, const imaging::Image& img) {
  std::filesystem::create_directories(path.parent_path());
  core::write_file(path, imaging::encode_png(img));
  return path;
}

// A full index run over the given roots into the service's database.
inline core::Json index_roots(const ServiceFixture& svc, const std::vector<std::string>& roots) {
  return index::index_library(roots, svc.db_path());
}

// The runtime-log records of an event, oldest first.
inline std::vector<core::Json> log_records(std::string_view event) {
  std::vector<core::Json> out;
  auto text = core::read_file(settings::runtime_log_path());
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (auto rec = core::json_parse(std::string_view(*text).substr(start, end - start)))
      if (rec->value("event", "") == event) out.push_back(*rec);
    start = end + 1;
  }
  return out;
}

}  // namespace zuno::testing

namespace zuno::testing {

// An index runner that holds its run open until released, so tests can act during a run.
class HeldRun {
 public:
  service::IndexRunner runner() {
    return [this](const service::IndexRunRequest& request) {
      std::unique_lock lock(mutex_);
      while (!released_ && !(request.should_stop && request.should_stop()))
        cv_.wait_for(lock, std::chrono::milliseconds(20));
      return core::Json{{"running", false}, {"mode", request.mode}, {"message", "索引完成"},
                        {"indexed", 0}, {"skipped", 0}, {"errors", 0}};
    };
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

// Polls the condition every 20 ms for up to `seconds`.
template <class F>
bool wait_until(F&& condition, double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace zuno::testing
