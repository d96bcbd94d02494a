// The opener used on systems other than Windows and macOS (xdg-open), and the test hook.
#include "accounts/os_open.hpp"

#include <memory>
#include <mutex>

#include "core/error.hpp"
#include "core/process.hpp"

namespace zuno::accounts {

// Sends a web address either to a replacement set by tests or to the platform's own launcher.
// open_in_browser copies the shared pointer under the mutex and calls the function after
// unlocking, so a replacement may itself call set_browser_opener_for_tests without deadlock, and
// one that is swapped out lives until its running call ends. With no replacement, control goes to
// the function declared here.
void system_open_in_browser(const std::string& url);

namespace {

std::mutex& opener_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::shared_ptr<const std::function<void(const std::string&)>>& opener() {
  static auto* f = new std::shared_ptr<const std::function<void(const std::string&)>>();
  return *f;
}

}  // namespace

void open_in_browser(const std::string& url) {
  std::shared_ptr<const std::function<void(const std::string&)>> custom;
  {
    std::lock_guard lock(opener_mutex());
    custom = opener();
  }
  if (custom) {
    (*custom)(url);
    return;
  }
  system_open_in_browser(url);
}

void set_browser_opener_for_tests(std::function<void(const std::string&)> f) {
  std::lock_guard lock(opener_mutex());
  // An empty function is stored as a null pointer, which open_in_browser takes as no replacement.
  opener() = f ? std::make_shared<const std::function<void(const std::string&)>>(std::move(f)) : nullptr;
}

#if !defined(_WIN32) && !defined(__APPLE__)
void system_open_in_browser(const std::string& url) {
  core::ProcessResult r = core::run_process({"xdg-open", url}, 15);
  if (!r.started) throw core::Error(core::ErrorKind::unavailable, "无法启动 xdg-open");
  if (r.timed_out) throw core::Error(core::ErrorKind::timeout, "xdg-open 超时");
  if (r.exit_code != 0)
    throw core::Error(core::ErrorKind::io, "xdg-open 退出码 " + std::to_string(r.exit_code));
}

bool has_full_disk_access_settings() { return false; }

void open_full_disk_access_settings() {
  throw core::Error(core::ErrorKind::unavailable, "仅 macOS 需要此设置");
}
#endif

}  // namespace zuno::accounts
