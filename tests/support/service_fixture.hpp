// A real service for tests: an in-process server on a free 127.0.0.1 port, serving on a
// background thread, with a fresh temporary data directory (DATA_DIR points at it for the
// fixture's life) and a fresh index database. Two lines give a test a server and a signed-in
// client:
//
//   zuno::testing::ServiceFixture svc;                  // starts serving at once
//   auto r = svc.get("/api/stats", svc.sign_in());      // GET with a user's session cookie
//   EXPECT_EQ(r.status, 200);
//
// svc.url("/x") is the full address for other clients (Chromium, curl); svc.state() the service
// state; svc.library() a folder configured as the one enabled library root. One fixture at a time
// per process (the service state is process-wide).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "service/server.hpp"

namespace zuno::testing {

class ServiceFixture {
 public:
  struct Options {
    // Library folders to create and configure (config.json) before the server starts; by
    // default one folder "library".
    std::vector<std::string> library_folders = {"library"};
    // Limits and state knobs handed to create_server (automatic runs off by default).
    std::optional<service::ServerLimits> limits;
    service::AppStateOptions state_options = default_state_options();
    // Also writes a chosen local cache folder into config.json (automatic and resumed runs wait
    // for one).
    bool choose_local_cache = true;
    // Called after the data directory is ready and before the server is created (write
    // config.json, seed the database, ...).
    std::function<void(const std::filesystem::path& data_dir, const std::string& db_path)> before_start;

    static service::AppStateOptions default_state_options() {
      service::AppStateOptions o;
      o.auto_interval_sec = 0;
      return o;
    }
  };

  ServiceFixture();
  explicit ServiceFixture(Options options);
  ~ServiceFixture();
  ServiceFixture(const ServiceFixture&) = delete;
  ServiceFixture& operator=(const ServiceFixture&) = delete;

  int port() const { return server_->port(); }
  // "http://127.0.0.1:{port}"
  const std::string& base_url() const { return base_url_; }
  std::string url(std::string_view path_and_query = "/") const;
  service::AppState& state() const { return *server_->app_state(); }
  service::Server& server() const { return *server_; }

  const std::filesystem::path& temp_root() const { return root_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& db_path() const { return db_path_; }
  // The first configured library folder (absolute).
  std::filesystem::path library() const;

  // Creates a session and answers the Cookie header value "zuno_session={token}".
  std::string sign_in(std::string_view role = "user", std::string_view phone = "13800001111") const;
  std::string sign_in_admin() const { return sign_in("admin", "13800000000"); }

  // Requests through libcurl; `cookie` is a Cookie header value ("" = none).
  core::HttpClientResponse get(std::string_view path_and_query, std::string_view cookie = "") const;
  core::HttpClientResponse post_json(std::string_view path, const core::Json& body,
                                     std::string_view cookie = "") const;
  core::HttpClientResponse request(core::HttpClientRequest request, std::string_view cookie = "") const;

 private:
  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  std::string db_path_;
  std::vector<std::filesystem::path> libraries_;
  std::unique_ptr<service::Server> server_;
  std::string base_url_;
  std::thread serving_;
};

}  // namespace zuno::testing
