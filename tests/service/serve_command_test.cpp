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
#include <condition_variable>
#include <mutex>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "imaging/encode.hpp"
#include "imaging/image.hpp"
#include "settings/temp_data_dir.hpp"
#include "service/raw_http.hpp"
#include "support/free_ports.hpp"

extern char** environ;

namespace zuno::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Outside the kernel's ephemeral range, so that servers started on port 0 do not take it.
int free_port() { return zuno::testing::free_port_block(1); }

// Runs the real binary as a child process with its output sent to files. Tests start it, wait
// until it is ready, send requests or signals and then check the exit code and the text it left
// behind.
class ServeCommand : public test_support::TempDataDirTest {
 protected:
  // Returns the child's pid without waiting for it, or -1 if it could not be spawned, which
  // wait_exit turns into -3. Each pid needs a wait_exit afterwards, which also reaps the child.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv_text = {ZUNO_EXE_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_text, so they are taken after its last insert; growing the
    // vector later would leave them dangling. The same holds for env_text and envp below, and both
    // lists need the closing nullptr.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This is the child's whole environment and not an addition to the test's own. Settings from
    // the shell that runs the tests therefore cannot change the results.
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
    // Both files are truncated on each start, so read(out_) and read(err_) show the latest child.
    // Text from an earlier one has to be read before the next start.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // Polls for about 10 seconds (1000 times 10 ms) and returns the exit code. Negative values stand
  // for other ends: -1 for a child ended by a signal, -2 for one that had to be killed after the
  // time ran out, -3 for a pid that is not a child.
  static int wait_exit(pid_t pid) {
    if (pid <= 0) return -3;  // never signal a process group
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    // Collects the killed child, which would otherwise remain as a zombie until the test process
    // ends.
    waitpid(pid, nullptr, 0);
    return -2;
  }
  // Gives an empty string when the file cannot be opened, so the polling loops can call it at any
  // moment.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Starts `zuno serve` on a free loopback port and waits until it answers and has said so.
  pid_t start_serving(int& port, const std::vector<std::string>& env, const std::vector<std::string>& before = {}) {
    const std::string db = (root_ / "index.sqlite3").string();
    pid_t pid = -1;
    core::HttpClientRequest r;
    r.timeout_sec = 2;
    core::HttpClientResponse answer;
    // Tries up to five ports. A child that exits early ends the inner loop and the next attempt
    // takes a new port; otherwise the server gets 200 tries with pauses of 25 ms, about 5 seconds
    // plus the time of the requests.
    for (int attempt = 0; attempt < 5 && !answer.ok; ++attempt) {
      port = free_port();
      std::vector<std::string> args = before;
      // The options in before go ahead of the serve command. The c_str() call is needed because a
      // braced list in a range-for must have a single element type.
      for (std::string a : {"--db", db.c_str(), "serve", "--host", "127.0.0.1", "--port"}) args.push_back(a);
      args.push_back(std::to_string(port));
      pid = start(args, env);
      r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/version";
      for (int i = 0; i < 200 && !answer.ok; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) break;  // did not start (port taken)
        answer = core::http_request(r);
        if (!answer.ok) std::this_thread::sleep_for(25ms);
      }
    }
    EXPECT_EQ(answer.status, 200) << read(err_);
    // Callers examine out_ right after this function returns, so it waits until the last start-up
    // line is there. It gives up quietly after about 5 seconds and leaves the failure to the
    // caller's checks.
    for (int i = 0; i < 200 && read(out_).find("按 Ctrl+C 停止服务") == std::string::npos; ++i)
      std::this_thread::sleep_for(25ms);
    return pid;
  }
  fs::path out_, err_;
};

TEST_F(ServeCommand, ServesAndStopsCleanlyOnSignals) {
  // Both rounds use the same database path, so the second one also shows that the service starts
  // again on the index the first one left behind.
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
    // The version request above works without a session, while stats asks for a login. This shows
    // that the access check is active in the real binary too.
    EXPECT_EQ(core::Json::parse(core::http_request(r).body)["error"], "请先登录");
    kill(pid, signal);
    // Exit code 0 means the service caught the signal and finished on its own. Dying from the
    // signal would give -1, and ignoring it would end in -2.
    EXPECT_EQ(wait_exit(pid), 0) << signal;
    const std::string out = read(out_);
    EXPECT_NE(out.find("Zuno系统服务已启动"), std::string::npos) << out;
    EXPECT_NE(out.find("自动索引：关闭"), std::string::npos) << out;
    EXPECT_NE(out.find("按 Ctrl+C 停止服务"), std::string::npos) << out;
    EXPECT_NE(read(err_).find("\"GET /api/version HTTP/1.1\" 200 -"), std::string::npos);
  }
}

TEST_F(ServeCommand, PortInUseAndMalformedSettingsStopStartUp) {
  // Occupies a port for the child to collide with. The address has port 0, so the kernel picks a
  // free one and getsockname reports which. The socket must stay open until the child has exited.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 1);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy = std::to_string(ntohs(addr.sin_port));
  // A busy port ends with exit code 1, a malformed setting below with 2, so scripts can tell the
  // two apart.
  EXPECT_EQ(wait_exit(start({"serve", "--host", "127.0.0.1", "--port", busy})), 1);
  EXPECT_NE(read(err_).find("无法监听 127.0.0.1:" + busy), std::string::npos) << read(err_);
  ::close(fd);

  // A word, a number with a unit and another word, each in a setting that needs a plain number.
  // They must stop the start; falling back to a default would leave the service running and make
  // wait_exit return -2.
  for (const char* bad : {"ZUNO_INDEX_WATCHDOG_SEC=soon", "AUTO_INDEX_INTERVAL_SECONDS=10m",
                          "ZUNO_MAX_BODY_MB=big"}) {
    EXPECT_EQ(wait_exit(start({"serve", "--port", "0"}, {bad})), 2) << bad;
    EXPECT_NE(read(err_).find("的值无效"), std::string::npos) << bad;
  }
}

// Every address the start-up lines show answers; with --host 127.0.0.1 that is the loopback one
// alone. No descriptor of the running service (sockets, database, logs) reaches a child process.
TEST_F(ServeCommand, LoopbackServiceShowsOnlyItsAddressAndKeepsDescriptorsFromChildren) {
  int port = 0;
  const pid_t pid = start_serving(port, {"AUTO_INDEX_INTERVAL_SECONDS=0"});
  const std::string out = read(out_);
  std::size_t urls = 0;
  // Visits each address in the output. It ends at a blank, a newline or the full-width comma; if
  // none follows, end is npos and substr takes the rest of the text.
  for (std::size_t at = out.find("http://"); at != std::string::npos; at = out.find("http://", at + 1)) {
    const std::size_t end = out.find_first_of(" \n，", at);
    const std::string url = out.substr(at, end - at);
    // Only loopback addresses are ever contacted here.
    ASSERT_TRUE(url.starts_with("http://127.")) << out;
    core::HttpClientRequest r;
    r.url = url + "/api/version";
    r.timeout_sec = 5;
    EXPECT_EQ(core::http_request(r).status, 200) << url;
    ++urls;
  }
  EXPECT_EQ(urls, 1u) << out;
  EXPECT_NE(out.find("本机访问：http://127.0.0.1:" + std::to_string(port)), std::string::npos) << out;
  EXPECT_NE(out.find("同事无法访问"), std::string::npos) << out;

  // Descriptors this test process hands down (the test runner's) are not the service's.
  std::set<int> inherited;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    // fcntl returns -1 for a descriptor that has been closed since it was listed, and the test for
    // flags >= 0 skips it. Those without FD_CLOEXEC survive the exec and so also turn up in the
    // child.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inherited.insert(fd);
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
    const std::string name = entry.path().filename().string();
    // Leaves out the three standard streams and the numbers inherited from this process, so the
    // rest were opened by the service.
    if (std::stoi(name) <= 2 || inherited.count(std::stoi(name))) continue;
    std::ifstream info(proc + "/fdinfo/" + name);
    std::string line;
    while (std::getline(info, line)) {
      if (!line.starts_with("flags:")) continue;
      // The kernel prints the flags in octal, hence base 8, and stoul skips the tab after the
      // colon. "flags:" with 02000002, for example, contains O_CLOEXEC where that is octal
      // 02000000.
      const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      EXPECT_TRUE(flags & O_CLOEXEC) << name << " -> " << fs::read_symlink(entry.path());
      ++checked;
    }
  }
  EXPECT_GE(checked, 2);  // the listening socket and the database at least
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
}

// A picture with its own pattern (stripes and a gradient that depend on `seed`).
imaging::Image pattern_picture(int width, int height, int seed) {
  imaging::Image image = imaging::make_image(width, height, imaging::PixelMode::RGB);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image.row(y);
    for (int x = 0; x < width; ++x) {
      // Integer division makes the bands. With seed 2 and y = 0, x from 0 to 12 gives 0 and no
      // stripe, x from 13 to 24 gives 1 and a stripe. Each further seed + 3 rows add 1, which
      // swaps the bands, and a larger seed makes them narrower.
      const bool stripe = ((x * (seed + 1) / 37 + y / (seed + 3)) & 1) != 0;
      row[3 * x] = static_cast<std::uint8_t>(stripe ? 230 : (x * 255 / width));
      // The mask wraps the sum into a byte. In the bottom row of a 900-pixel picture with seed 5,
      // 254 + 200 = 454 becomes 198.
      row[3 * x + 1] = static_cast<std::uint8_t>((y * 255 / height + seed * 40) & 255);
      row[3 * x + 2] = static_cast<std::uint8_t>(stripe ? 20 * seed : 255 - x * 255 / width);
    }
  }
  return image;
}

// SIGTERM during searches over a real library: every request sent before the signal is answered
// in full, then the service exits 0.
TEST_F(ServeCommand, StopAnswersEveryRequestSentBeforeTheSignal) {
  // A small library, indexed by the command line first, so that each search fingerprints its
  // upload and ranks it against real entries.
  const fs::path library = root_ / "library";
  fs::create_directories(library);
  constexpr int PICTURES = 6;
  // The seed and the width both change with i, from 1200 to 1400 pixels, so the pictures can be
  // told apart. Each stream is a temporary that closes at the end of its statement, so the files
  // are complete before indexing starts.
  for (int i = 0; i < PICTURES; ++i)
    std::ofstream(library / ("p" + std::to_string(i) + ".png"), std::ios::binary)
        << imaging::encode_png(pattern_picture(1200 + 40 * i, 900, i), 1);
  const std::string db = (root_ / "index.sqlite3").string();
  // Indexing has to finish before the service starts, because automatic indexing is switched off
  // there. wait_exit also limits this step to about 10 seconds.
  ASSERT_EQ(wait_exit(start({"--root", library.string(), "--db", db, "index"})), 0) << read(err_);

  int port = 0;
  const pid_t pid = start_serving(port, {"AUTO_INDEX_INTERVAL_SECONDS=0", "ZUNO_ADMIN_PASSWORD=Stop-test-2468",
                                         "ZUNO_STOP_GRACE_SEC=30"},
                                  {"--root", library.string()});
  core::HttpClientRequest login;
  login.method = "POST";
  login.url = "http://127.0.0.1:" + std::to_string(port) + "/api/login";
  login.headers = {{"Content-Type", "application/json"}};
  login.body = R"({"method":"admin","phone":"13800000000","password":"Stop-test-2468"})";
  const auto signed_in = core::http_request(login);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string cookie = signed_in.header("Set-Cookie").value_or("");
  // Keeps the name and value and drops the attributes, as a Cookie header carries just the pair:
  // "zuno_session=abc; Path=/" becomes "zuno_session=abc".
  const std::string token = cookie.substr(0, cookie.find(';'));
  ASSERT_TRUE(token.starts_with("zuno_session=")) << cookie;
  // The initial administrator password is replaced first: until then searches are refused.
  core::HttpClientRequest change = login;
  change.url = "http://127.0.0.1:" + std::to_string(port) + "/api/change-password";
  // The same token is sent with the searches later, so the session has to remain valid after the
  // password change.
  change.headers.push_back({"Cookie", token});
  change.body = R"({"old_password":"Stop-test-2468","new_password":"Stop-test-1357"})";
  const auto changed = core::http_request(change);
  ASSERT_EQ(changed.status, 200) << changed.body;

  const std::string boundary = "zunostop";
  // The uploaded picture has the size and seed of the library entry with i = 2 (1200 + 40 * 2 =
  // 1280), so p2.png must be the first hit in each answer.
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"q.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" +
                           imaging::encode_png(pattern_picture(1280, 900, 2), 1) + "\r\n--" + boundary + "--\r\n";
  // Written as raw text so that sending and reading are separate steps, with the signal in
  // between. Content-Length counts the body alone and tells the server where the request ends.
  const std::string request = "POST /api/search HTTP/1.1\r\nHost: x\r\nCookie: " + token +
                              "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  constexpr int CLIENTS = 64;
  std::mutex lock;
  std::condition_variable all_sent;
  int sent = 0;
  // Sized before the threads start and not resized later. Each client writes its own slot, so the
  // slots need no lock.
  std::vector<std::string> answers(CLIENTS);
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    // Takes i by value because the loop changes it while the threads run. The other variables are
    // captured by reference and have to outlive the join below.
    clients.emplace_back([&, i] {
      testing::RawClient c(port);
      c.send(request);
      {
        std::lock_guard guard(lock);
        // Counted after send has returned, so a count of 64 means that each client has handed over
        // its request. The answer is read outside the lock, which lets the clients wait side by
        // side.
        ++sent;
        all_sent.notify_all();
      }
      answers[static_cast<std::size_t>(i)] = c.read_all(60);
    });
  }
  {
    std::unique_lock guard(lock);
    // The condition looks at the count itself, so notifications that came before the wait began
    // are not lost.
    ASSERT_TRUE(all_sent.wait_for(guard, 30s, [&] { return sent == CLIENTS; }));
  }
  kill(pid, SIGTERM);
  // Joining first makes the finished answers visible to this thread; reading the slots earlier
  // would race with the clients.
  for (auto& t : clients) t.join();
  for (int i = 0; i < CLIENTS; ++i) {
    const std::string& answer = answers[static_cast<std::size_t>(i)];
    ASSERT_EQ(testing::status_of(answer), 200) << "request " << i << "\n" << answer.substr(0, 300) << "\n" << read(err_);
    const auto results = core::Json::parse(testing::body_of(answer)).value("results", core::Json::array());
    ASSERT_FALSE(results.empty()) << testing::body_of(answer);
    // A status of 200 alone could hide a search that was cut short by the stop. The right first
    // hit shows that the ranking was completed.
    EXPECT_EQ(fs::path(results[0].value("path", "")).filename(), "p2.png") << results[0].dump();
  }
  EXPECT_EQ(wait_exit(pid), 0);
}

}  // namespace
}  // namespace zuno::service
