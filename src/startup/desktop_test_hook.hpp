// The window test hook: when ZUNO_WINDOW_TEST_DIR names a folder, the desktop window records
// what it shows there, so that a test under a virtual display can check the real window.
//
// In that folder the window writes (each file complete before it appears):
//   splash.png    the splash page, before the main page may load (skipped when `skip-splash` exists)
//   main.png      the main page once it has loaded and its document has stopped changing
//   result.txt    when `script.js` exists: the awaited result of that file, run in the main page
//                 as the body of an async function (it may use window.zunoWindow); or
//   error.txt     the error text when the script failed
//   timings.json  Unix times of the window loop's start, the main page's load, its last change
//                 before main.png (main_drawn) and main.png itself
// and it closes the window (as the user's close would) as soon as a file `close` appears.
#pragma once

#include <filesystem>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>

#include "startup/desktop_window.hpp"

namespace zuno::startup {

class WindowTestHook {
 public:
  // Inactive when `dir` is empty.
  explicit WindowTestHook(std::filesystem::path dir);
  ~WindowTestHook();
  WindowTestHook(const WindowTestHook&) = delete;
  WindowTestHook& operator=(const WindowTestHook&) = delete;

  // From ZUNO_WINDOW_TEST_DIR (read when called).
  static std::filesystem::path dir_from_environment();

  bool active() const { return !dir_.empty(); }

  // GUI thread. Starts the recording; `main_url` is the address the window will switch to.
  void start(DesktopWindow& window, const std::string& main_url);
  // GUI thread: a page finished loading.
  void page_loaded(const std::string& url);
  // GUI thread: the main page is due. Loads it at once, or once the splash has been recorded.
  void load_main(DesktopWindow& window, const std::string& url);
  // Stops the recording thread (before the window goes away).
  void stop();

 private:
  void run(std::stop_token stop);

  std::filesystem::path dir_;
  DesktopWindow* window_ = nullptr;
  std::string main_url_;
  std::mutex lock_;
  std::condition_variable_any changed_;
  bool splash_loaded_ = false;
  bool splash_done_ = false;
  bool main_loaded_ = false;
  std::optional<std::string> pending_main_;
  double started_at_ = 0;
  double main_loaded_at_ = 0;
  std::jthread thread_;
};

}  // namespace zuno::startup
