// A window that records what is done to it, for the bridge and tray tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "startup/desktop_window.hpp"

namespace zuno::startup {

// Stands in for a real window by keeping a frame and a few flags in memory and logging the
// commands it gets, in order, as short strings. Queries are not logged, so tests can compare the
// log exactly. Posted tasks wait until run_posted is called, because run returns at once.
// set_frame stores the frame unchecked, so a minimum size seen in a test comes from the caller.
class FakeWindow : public DesktopWindow {
 public:
  WindowFrame current{100, 100, 1280, 840};
  bool maximized = false;
  bool visible = true;
  bool fail_maximized_query = false;
  std::vector<std::string> calls;
  std::vector<std::function<void()>> queued;

  // Runs what was posted to the GUI thread.
  void run_posted() {
    // Taken out of the queue before running, so a task that posts another does not disturb this
    // loop; the new one waits for the next call.
    auto tasks = std::move(queued);
    queued.clear();
    for (auto& t : tasks) t();
  }

  void run() override {}
  void post(std::function<void()> task) override { queued.push_back(std::move(task)); }
  void load_url(const std::string& url) override { calls.push_back("load " + url); }
  void show() override {
    visible = true;
    calls.push_back("show");
  }
  void hide() override {
    visible = false;
    calls.push_back("hide");
  }
  void minimize() override { calls.push_back("minimize"); }
  void maximize() override {
    maximized = true;
    calls.push_back("maximize");
  }
  void restore() override {
    maximized = false;
    calls.push_back("restore");
  }
  bool is_maximized() override {
    if (fail_maximized_query) throw std::runtime_error("no state");
    return maximized;
  }
  WindowFrame frame() override { return current; }
  void set_frame(const WindowFrame& f) override {
    current = f;
    calls.push_back("set_frame");
  }
  void close() override { calls.push_back("close"); }
  void destroy() override { calls.push_back("destroy"); }
  void snapshot_png(const std::string&, std::function<void(bool)> done) override { done(false); }
  void run_script(const std::string&, std::function<void(bool, const std::string&)> done) override {
    done(false, "");
  }
};

}  // namespace zuno::startup
