// `zuno serve` as users start it: the binary on a loopback port, stopped by a signal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "settings/temp_data_dir.hpp"
#include "support/free_ports.hpp"

extern char** environ;

namespace zuno::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Outside the kernel's ephemeral range, so that servers started on port 0 do not take it.
int free_port() { return zuno::testing::free_port_block(1); }

class ServeCommand : public test_support::TempDataDirTest {
 protected:
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv_text = {ZUNO_EXE_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"ZUNO_DATA_DIR=" + data_.string(), "PATH=/usr/bin:/bin",
                                         "HOME=" + root_.string()};
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    out_ = root_ / "out.txt";
    err_ = root_ / "err.txt";
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  static int wait_exit(pid_t pid) {
    if (pid <= 0) return -3;  // never signal a process group
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -2;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path out_, err_;
};

TEST_F(ServeCommand, ServesAndStopsCleanlyOnSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    const std::string db = (root_ / "index.sqlite3").string();
    int port = 0;
    pid_t pid = -1;
    core::HttpClientRequest r;
    r.timeout_sec = 2;
    core::HttpClientResponse answer;
    // The free port may be taken by another test between the probe and the start: try again.
    for (int attempt = 0; attempt < 5 && !answer.ok; ++attempt) {
      port = free_port();
      pid = start({"--db", db, "serve", "--host", "127.0.0.1", "--port", std::to_string(port)},
                  {"AUTO_INDEX_INTERVAL_SECONDS=0"});
      r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/version";
      for (int i = 0; i < 200 && !answer.ok; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) break;  // did not start (port taken)
        answer = core::http_request(r);
        if (!answer.ok) std::this_thread::sleep_for(25ms);
      }
    }
    ASSERT_EQ(answer.status, 200) << read(err_);
    // The answer may come from another test's server that took the probed port: ours has started
    // when it says so.
    for (int i = 0; i < 200 && read(out_).find("按 Ctrl+C 停止服务") == std::string::npos; ++i)
      std::this_thread::sleep_for(25ms);
    EXPECT_EQ(core::Json::parse(answer.body)["product"], "Zuno");
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/stats";
    EXPECT_EQ(core::Json::parse(core::http_request(r).body)["error"], "请先登录");
    kill(pid, signal);
    EXPECT_EQ(wait_exit(pid), 0) << signal;
    const std::string out = read(out_);
    EXPECT_NE(out.find("Zuno系统服务已启动"), std::string::npos) << out;
    EXPECT_NE(out.find("自动索引：关闭"), std::string::npos) << out;
    EXPECT_NE(out.find("按 Ctrl+C 停止服务"), std::string::npos) << out;
    EXPECT_NE(read(err_).find("\"GET /api/version HTTP/1.1\" 200 -"), std::string::npos);
  }
}

TEST_F(ServeCommand, PortInUseAndMalformedSettingsStopStartUp) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 1);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy = std::to_string(ntohs(addr.sin_port));
  EXPECT_EQ(wait_exit(start({"serve", "--host", "127.0.0.1", "--port", busy})), 1);
  EXPECT_NE(read(err_).find("无法监听 127.0.0.1:" + busy), std::string::npos) << read(err_);
  ::close(fd);

  for (const char* bad : {"ZUNO_INDEX_WATCHDOG_SEC=soon", "AUTO_INDEX_INTERVAL_SECONDS=10m",
                          "ZUNO_MAX_BODY_MB=big"}) {
    EXPECT_EQ(wait_exit(start({"serve", "--port", "0"}, {bad})), 2) << bad;
    EXPECT_NE(read(err_).find("的值无效"), std::string::npos) << bad;
  }
}

}  // namespace
}  // namespace zuno::service
