// The window test hook's recording sequence, run on its own thread; every window action is
// posted to the GUI thread.
#include "startup/desktop_test_hook.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"

namespace zuno::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for the future while no stop is requested; nothing when stopped first.
template <typename T>
std::optional<T> await(std::future<T>& future, const std::stop_token& stop) {
  // Polls in 50 ms steps because a std::future cannot be woken by a stop token. stop() can
  // therefore join this thread even when the GUI thread is no longer running the posted work that
  // would fulfil the promise.
  while (!stop.stop_requested())
    if (future.wait_for(50ms) == std::future_status::ready) return future.get();
  return std::nullopt;
}

// Waits until the page's document has stopped changing for 300 ms (at most 5 s) and two frames
// have been drawn since; answers the Unix time in ms of its last change.
constexpr const char* SETTLE_SCRIPT = R"JS(
let last = performance.now();
const watch = new MutationObserver(() => { last = performance.now(); });
watch.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
const start = performance.now();
while (performance.now() - last < 300 && performance.now() - start < 5000)
  await new Promise(r => setTimeout(r, 50));
watch.disconnect();
await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
return String(performance.timeOrigin + last);
)JS";

// Sleeps in 20 ms slices so that a stop request cuts a long wait short; the steady clock keeps the
// span right when the system time is changed.
void sleep_unless_stopped(std::chrono::milliseconds span, const std::stop_token& stop) {
  auto until = std::chrono::steady_clock::now() + span;
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
}

}  // namespace

WindowTestHook::WindowTestHook(std::filesystem::path dir) : dir_(std::move(dir)) {}

WindowTestHook::~WindowTestHook() { stop(); }

std::filesystem::path WindowTestHook::dir_from_environment() {
  const char* value = std::getenv("ZUNO_WINDOW_TEST_DIR");
  // Unset and empty variables both give an empty path, which leaves the hook inactive.
  return value && *value ? fs::path(value) : fs::path();
}

// Every field the thread reads without the lock is written before the thread is created, so keep
// the jthread assignment last.
void WindowTestHook::start(DesktopWindow& window, const std::string& main_url) {
  if (!active()) return;
  window_ = &window;
  main_url_ = main_url;
  started_at_ = core::unix_now();
  std::error_code ec;
  fs::create_directories(dir_, ec);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void WindowTestHook::page_loaded(const std::string& url) {
  if (!active()) return;
  std::lock_guard guard(lock_);
  // A prefix match, so the main address followed by a path, query or fragment still counts as the
  // main page. Any other address is taken for the splash.
  if (url.rfind(main_url_, 0) == 0) {
    // Only the first load sets the time. After that the value no longer changes, which lets run()
    // read it without the lock once main_loaded_ has been seen.
    if (!main_loaded_) main_loaded_at_ = core::unix_now();
    main_loaded_ = true;
  } else {
    splash_loaded_ = true;
  }
  changed_.notify_all();
}

void WindowTestHook::load_main(DesktopWindow& window, const std::string& url) {
  {
    std::lock_guard guard(lock_);
    // While the splash is still being recorded the address is only parked; run() loads it
    // afterwards. A second call before then replaces the first address.
    if (active() && !splash_done_) {
      pending_main_ = url;
      return;
    }
  }
  // Called after the lock is released, so a page_loaded raised during the load can take lock_
  // without deadlock.
  window.load_url(url);
}

void WindowTestHook::stop() {
  // The stop request wakes both the condition wait and the polling loops in run(). After the join
  // the thread is no longer joinable, so a second call, such as the destructor's, does nothing.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

// Works in a fixed order: record the splash, release the main page, wait for it to settle, record
// it, run the optional script, then watch for the close file. A stop request ends whichever wait
// is in progress.
void WindowTestHook::run(std::stop_token stop) {
  DesktopWindow& window = *window_;
  auto wait_for = [&](bool WindowTestHook::*flag) {
    std::unique_lock guard(lock_);
    // Answers false only when a stop arrives while the flag is still unset; the callers then leave
    // run().
    return changed_.wait(guard, stop, [&] { return this->*flag; });
  };
  auto snapshot = [&](const char* name) {
    // Shared with the callbacks, because after a stop this function returns while the posted work
    // may still be pending and may still set the value.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> result = done->get_future();
    // The picture is written under a .part name and then renamed, so a test that polls for the
    // final name does not read half a file.
    fs::path part = dir_ / (std::string(name) + ".part");
    fs::path final_path = dir_ / name;
    window.post([&window, done, part, final_path] {
      window.snapshot_png(part.string(), [done, part, final_path](bool ok) {
        std::error_code ec;
        if (ok) fs::rename(part, final_path, ec);
        done->set_value(ok && !ec);
      });
    });
    return await(result, stop).value_or(false);
  };

  if (!fs::exists(dir_ / "skip-splash")) {
    if (!wait_for(&WindowTestHook::splash_loaded_)) return;
    sleep_unless_stopped(300ms, stop);  // let the first frame settle
    snapshot("splash.png");
  }
  {
    // Setting splash_done_ and taking the parked address under one lock closes the gap with
    // load_main: either it parked the address before this point and it is loaded here, or it sees
    // the flag and loads directly.
    std::lock_guard guard(lock_);
    splash_done_ = true;
    if (pending_main_) {
      std::string url = *pending_main_;
      pending_main_.reset();
      window.post([&window, url] { window.load_url(url); });
    }
  }

  auto run_script = [&](const std::string& body) -> std::optional<std::pair<bool, std::string>> {
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto result = done->get_future();
    window.post([&window, done, body] {
      window.run_script(body, [done](bool ok, const std::string& text) {
        done->set_value({ok, text});
      });
    });
    return await(result, stop);
  };

  if (!wait_for(&WindowTestHook::main_loaded_)) return;
  // The page draws itself with its own scripts after the load; record it once it has.
  double settled_at = main_loaded_at_;
  if (auto settled = run_script(SETTLE_SCRIPT); settled && settled->first) {
    try {
      // The script answers milliseconds and the other times are in seconds: 1700000000500 becomes
      // 1700000000.5.
      settled_at = std::stod(settled->second) / 1000.0;
    } catch (const std::exception&) {
    }
  }
  snapshot("main.png");
  double painted_at = core::unix_now();
  try {
    core::write_file_atomic(dir_ / "timings.json",
                            core::json_compact(core::Json{{"started", started_at_},
                                                          {"main_loaded", main_loaded_at_},
                                                          {"main_drawn", settled_at},
                                                          {"main_painted", painted_at}}));
  } catch (const std::exception&) {
  }

  if (auto script = core::read_file(dir_ / "script.js")) {
    // Empty only when stopped while waiting, and then neither file is written. A script that fails
    // still gives an outcome, with first set to false.
    if (auto outcome = run_script(*script)) {
      try {
        core::write_file_atomic(dir_ / (outcome->first ? "result.txt" : "error.txt"), outcome->second);
      } catch (const std::exception&) {
      }
    }
  }

  while (!stop.stop_requested()) {
    if (fs::exists(dir_ / "close")) {
      window.post([&window] { window.close(); });
      return;
    }
    sleep_unless_stopped(100ms, stop);
  }
}

}  // namespace zuno::startup
