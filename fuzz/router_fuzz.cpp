// Fuzz target: whole requests through the dispatcher and every endpoint, in-process, against a
// real service state on a temporary data folder (the listening socket is bound but never served).
// Input: byte 0 the method, byte 1 the route (or a path of the input's own), byte 2 the session
// (none, user, administrator); the rest is "path suffix \0 query \0 header lines \0 body".
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "accounts/accounts_api.hpp"
#include "accounts/os_open.hpp"
#include "core/json.hpp"
#include "service/folder_dialog.hpp"
#include "service/open_path.hpp"
#include "service/request_handler.hpp"
#include "service/routes.hpp"
#include "service/server.hpp"
#include "settings/config.hpp"
#include "settings/data_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zuno;

// Nothing a request asks for may start a program or open a window.
class NoPrograms : public service::DialogPrograms {
 public:
  std::optional<std::string> find(std::string_view) override { return std::nullopt; }
  core::CapturedProcess run(const std::vector<std::string>&, double) override { return {}; }
};
class NoLauncher : public service::PathLauncher {
 public:
  void start(const std::vector<std::string>&) override {}
};

// Made once and never destroyed: background threads of the service may outlive main().
fs::path temp_root;
service::Server* server = nullptr;
service::SimilarImageHandler* handler = nullptr;
std::vector<std::string> paths;
std::string user_cookie, admin_cookie;

void sign_in() {
  user_cookie = "zuno_session=" + accounts::create_session({{"phone", "13800001111"}, {"role", "user"}, {"provider", "local"}});
  admin_cookie = "zuno_session=" + accounts::create_session({{"phone", "13800000000"}, {"role", "admin"}, {"provider", "local"}});
}

void remove_temp_root() {
  std::error_code ec;
  fs::remove_all(temp_root, ec);
}

void start_service() {
  // libFuzzer may end the process without running exit handlers: folders of runs that are gone
  // are cleared by the next one.
  const std::string prefix = "zuno-router-fuzz-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
  }
  temp_root = fs::temp_directory_path() / (prefix + std::to_string(::getpid()));
  fs::remove_all(temp_root, ec);
  fs::create_directories(temp_root);
  std::atexit(remove_temp_root);
  fs::create_directories(temp_root / "data");
  fs::create_directories(temp_root / "library");
  fs::create_directories(temp_root / "cache");
  settings::set_data_dir_for_tests(temp_root / "data");
  settings::write_config({{"roots", core::Json::array({{{"path", (temp_root / "library").string()}, {"enabled", true}}})},
                          {"root", (temp_root / "library").string()},
                          {"local_cache_root", (temp_root / "cache").string()}});
  service::set_dialog_programs_for_tests(std::make_shared<NoPrograms>());
  service::set_path_launcher_for_tests(std::make_shared<NoLauncher>());
  accounts::set_browser_opener_for_tests([](const std::string&) {});

  service::ServerConfig config;
  config.host = "127.0.0.1";
  config.port = 0;
  config.db_path = (temp_root / "image_index.sqlite3").string();
  config.state_options.auto_interval_sec = 0;
  config.print_startup = false;
  config.access_log = false;
  server = service::create_server(config).release();
  handler = new service::SimilarImageHandler(server->app_state());
  for (const auto& r : service::get_routes()) paths.emplace_back(r.path);
  for (const auto& r : service::post_routes()) paths.emplace_back(r.path);
  sign_in();
}

std::string_view take_field(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start_service();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  static const char* methods[] = {"GET", "POST", "GET", "POST", "HEAD", "PUT"};
  core::HttpRequest request;
  request.method = methods[data[0] % std::size(methods)];
  const std::string_view suffix = take_field(rest);
  request.path = data[1] < 0xF0 ? paths[data[1] % paths.size()] + std::string(suffix) : std::string(suffix);
  request.query = std::string(take_field(rest));
  request.target = request.path + (request.query.empty() ? "" : "?" + request.query);
  std::string_view head = take_field(rest);
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  request.body = std::string(rest);
  // Folder routes act on the paths they are given: keep them inside the temporary folder by
  // leaving out inputs that could name another one (absolute, home, escaped or encoded paths).
  if (request.body.find_first_of("/\\~%") != std::string::npos) return 0;
  if (request.query.find_first_of("/\\~") != std::string::npos) return 0;
  const int session = data[2] % 3;
  if (session > 0) {
    request.headers.emplace_back("Cookie", session == 1 ? user_cookie : admin_cookie);
    request.session_token = (session == 1 ? user_cookie : admin_cookie).substr(std::string_view("zuno_session=").size());
  }
  request.client_ip = data[2] & 0x80 ? "10.1.2.3" : "127.0.0.1";
  request.server_port = server->port();
  const core::HttpResponse response = handler->handle(request);
  // Sign-outs and account changes may have ended the sessions the next inputs use.
  if (request.method == "POST" && response.status == 200 &&
      (request.path == "/api/logout" || request.path == "/api/account-delete" ||
       request.path == "/api/change-password" || request.path == "/api/user-update"))
    sign_in();
  // A fault of the server is a finding: whatever a client sends, the answer is never 500.
  if (response.status == 500) {
    fprintf(stderr, "500 for %s %s: %s\n", request.method.c_str(), request.target.c_str(), response.body.c_str());
    abort();
  }
  return 0;
}
