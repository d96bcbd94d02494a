// The in-process service of the service tests.
#include "support/service_fixture.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "accounts/accounts_api.hpp"
#include "core/service_context.hpp"
#include "settings/config.hpp"
#include "settings/data_dir.hpp"
#include "support/portable.hpp"

namespace zuno::testing {
namespace fs = std::filesystem;

// Builds a temporary folder tree, points the data directory at it, writes the configuration, and
// only then creates the server and runs it on a background thread. The request helpers all end in
// request(), which goes over real HTTP, while sign_in() creates its session directly in the
// process. The destructor undoes this in reverse: stop, join, destroy the server, clear the
// service context, delete the folders.
ServiceFixture::ServiceFixture() : ServiceFixture(Options{}) {}

ServiceFixture::ServiceFixture(Options options) {
  root_ = test_support::make_unique_temp_dir("zuno-service");
  data_dir_ = root_ / "data";
  fs::create_directories(data_dir_);
  // Has to come before write_config, which is given no path of its own.
  settings::set_data_dir_for_tests(data_dir_);
  db_path_ = (root_ / "index" / "image_index.sqlite3").string();
  fs::create_directories(root_ / "index");

  core::Json config = core::Json::object();
  core::Json roots = core::Json::array();
  for (const auto& name : options.library_folders) {
    fs::path folder = root_ / name;
    fs::create_directories(folder);
    libraries_.push_back(folder);
    roots.push_back(core::Json{{"path", folder.string()}, {"enabled", true}});
  }
  config["roots"] = roots;
  // "root" repeats the first entry of "roots", the folder library() returns; with no library
  // folders it is left out and "roots" is an empty array.
  if (!libraries_.empty()) config["root"] = libraries_.front().string();
  if (options.choose_local_cache) {
    fs::create_directories(root_ / "cache");
    config["local_cache_root"] = (root_ / "cache").string();
  }
  settings::write_config(config);
  // Runs after the default configuration is written, so the hook can replace it, and the folder
  // for the database file already exists.
  if (options.before_start) options.before_start(data_dir_, db_path_);

  service::ServerConfig server_config;
  server_config.host = "127.0.0.1";
  server_config.port = 0;
  server_config.db_path = db_path_;
  server_config.limits = options.limits;
  server_config.state_options = std::move(options.state_options);
  server_config.print_startup = false;
  server_ = service::create_server(server_config);
  // Port 0 was requested, so the address can only be built once the server reports its actual
  // port.
  base_url_ = "http://127.0.0.1:" + std::to_string(server_->port());
  // The thread holds a plain pointer, so server_ must stay alive until the thread has been joined.
  serving_ = std::thread([server = server_.get()] { server->serve_forever(); });
}

ServiceFixture::~ServiceFixture() {
  // Must precede the join, which waits for serve_forever to return.
  server_->shutdown();
  if (serving_.joinable()) serving_.join();
  server_.reset();
  core::set_service_context(nullptr);
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, since an exception leaving a
  // destructor would end the process.
  fs::remove_all(root_, ec);
}

std::string ServiceFixture::url(std::string_view path_and_query) const {
  return base_url_ + std::string(path_and_query);
}

fs::path ServiceFixture::library() const {
  return libraries_.empty() ? fs::path() : libraries_.front();
}

std::string ServiceFixture::sign_in(std::string_view role, std::string_view phone) const {
  core::Json user{{"phone", phone}, {"role", role}, {"provider", "local"}};
  return "zuno_session=" + accounts::create_session(user);
}

core::HttpClientResponse ServiceFixture::get(std::string_view path_and_query,
                                             std::string_view cookie) const {
  core::HttpClientRequest r;
  r.url = url(path_and_query);
  return request(std::move(r), cookie);
}

core::HttpClientResponse ServiceFixture::post_json(std::string_view path, const core::Json& body,
                                                   std::string_view cookie) const {
  core::HttpClientRequest r;
  r.method = "POST";
  r.url = url(path);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = core::json_compact(body);
  return request(std::move(r), cookie);
}

core::HttpClientResponse ServiceFixture::request(core::HttpClientRequest r,
                                                 std::string_view cookie) const {
  // An empty cookie sends no Cookie header at all, rather than an empty one.
  if (!cookie.empty()) r.headers.emplace_back("Cookie", std::string(cookie));
  return core::http_request(r);
}

}  // namespace zuno::testing
