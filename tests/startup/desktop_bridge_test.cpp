/*
 * Exercises the window operations of _WindowControlApi, called directly or as JSON text through
 * dispatch_bridge_message. A FakeWindow is attached first, and the tests then read its frame and
 * its log of calls to see what reached the window. Resizing must hold the anchored corner and the
 * minimum size, and unusable input must leave the window untouched. Closing is also tried with a
 * tray controller that stays inactive.
 */
#include "startup/desktop_bridge.hpp"

#include <gtest/gtest.h>

#include "startup/desktop_tray.hpp"
#include "startup/fake_window.hpp"

namespace zuno::startup {
namespace {

// The expected origin follows from the clamped size, not the requested one: 800 × 500 becomes 1024
// × 680, so "se" gives x = 1380 - 1024 = 356 and y = 940 - 680 = 260. An unknown or null anchor
// acts as "nw". Fractions are cut, so 1400.9 gives 1400, and numeric text may carry spaces and
// underscores.
TEST(WindowBridge, ResizeKeepsTheAnchorCornerAndTheMinimum) {
  struct Case {
    core::Json width, height, anchor;
    WindowFrame expect;
  };
  // The window starts at (100, 100), 1280 × 840: right edge 1380, bottom edge 940.
  const Case cases[] = {
      {800, 500, "se", {356, 260, 1024, 680}},
      {1100, 700, "nw", {100, 100, 1100, 700}},
      {1100, 700, "ne", {280, 100, 1100, 700}},
      {1100, 700, "sw", {100, 240, 1100, 700}},
      {1100, 700, "se", {280, 240, 1100, 700}},
      {1100, 700, "middle", {100, 100, 1100, 700}},
      {1100, 700, nullptr, {100, 100, 1100, 700}},
      {1400.9, "900", "nw", {100, 100, 1400, 900}},
      {" 1_100 ", 700, "se", {280, 240, 1100, 700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width.dump() + " " + c.height.dump() + " " + c.anchor.dump());
    // A fresh window per case, because a resize moves the edges that the next expectation is
    // computed from.
    FakeWindow window;
    _WindowControlApi api;
    api.attach(&window);
    api.window_resize(c.width, c.height, c.anchor);
    EXPECT_EQ(window.current.x, c.expect.x);
    EXPECT_EQ(window.current.y, c.expect.y);
    EXPECT_EQ(window.current.width, c.expect.width);
    EXPECT_EQ(window.current.height, c.expect.height);
  }
  // The default anchor is the top-left corner.
  FakeWindow window;
  _WindowControlApi api;
  api.attach(&window);
  api.window_resize(1100, 700);
  EXPECT_EQ(window.current.x, 100);
  EXPECT_EQ(window.current.y, 100);
}

// The text "12.5" is refused although the JSON number 1400.9 is accepted above. One bad dimension
// cancels the whole resize, and since set_frame is logged, an empty log proves that the good
// dimension was not applied alone.
TEST(WindowBridge, ResizeWithSomethingElseThanANumberDoesNothing) {
  for (const core::Json& bad : {core::Json("abc"), core::Json("12.5"), core::Json(nullptr),
                                core::Json::array(), core::Json(1e30)}) {
    FakeWindow window;
    _WindowControlApi api;
    api.attach(&window);
    api.window_resize(bad, 700, "se");
    api.window_resize(1100, bad, "se");
    EXPECT_TRUE(window.calls.empty()) << bad.dump();
  }
}

TEST(WindowBridge, OperationsWithoutAWindow) {
  _WindowControlApi api;
  api.window_minimize();
  EXPECT_FALSE(api.window_is_maximized());
  EXPECT_FALSE(api.window_toggle_maximize());
  api.window_close();
  EXPECT_EQ(api.window_get_size().w, 0);
  EXPECT_EQ(api.window_get_size().h, 0);
  api.window_resize(800, 500, "se");
  // Having no window is not an error at message level: the reply stays ok and carries a zero size
  // under both the short and the long keys.
  EXPECT_EQ(dispatch_bridge_message(api, R"({"op":"window_get_size","args":[]})"),
            R"({"ok":true,"value":{"w":0,"h":0,"width":0,"height":0}})");

  // Detached again after the window is gone.
  FakeWindow window;
  api.attach(&window);
  // The window still exists here and would log a call, so the empty log shows that the api dropped
  // its pointer.
  api.attach(nullptr);
  api.window_minimize();
  api.window_close();
  EXPECT_TRUE(window.calls.empty());
}

TEST(WindowBridge, MaximiseMinimiseAndClose) {
  FakeWindow window;
  _TrayController tray;  // inactive, as everywhere but Windows
  tray.start(&window);
  _WindowControlApi api(&tray);
  api.attach(&window);

  // The toggle returns the state after the change, hence true first and false second.
  EXPECT_TRUE(api.window_toggle_maximize());
  EXPECT_TRUE(api.window_is_maximized());
  EXPECT_FALSE(api.window_toggle_maximize());
  EXPECT_FALSE(api.window_is_maximized());
  // The fake now throws from is_maximized; the operation must answer false rather than let the
  // exception out.
  window.fail_maximized_query = true;
  EXPECT_FALSE(api.window_is_maximized());
  window.fail_maximized_query = false;
  api.window_minimize();
  WindowSize size = api.window_get_size();
  EXPECT_EQ(size.w, 1280);
  EXPECT_EQ(size.h, 840);
  api.window_close();  // no tray: the window goes
  EXPECT_EQ(window.calls, (std::vector<std::string>{"maximize", "restore", "minimize", "destroy"}));
}

TEST(WindowBridge, Messages) {
  FakeWindow window;
  _WindowControlApi api;
  api.attach(&window);
  // The messages share one window and run in order: the maximized query precedes the toggle, and
  // the "abc" resize must keep the frame set just before it. Leaving out args is accepted for the
  // query, leaving out op is not. The api has an attach method, but messages cannot reach it.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"op":"window_get_size","args":[]})", R"({"ok":true,"value":{"w":1280,"h":840,"width":1280,"height":840}})"},
      {R"({"op":"window_is_maximized"})", R"({"ok":true,"value":false})"},
      {R"({"op":"window_toggle_maximize","args":[]})", R"({"ok":true,"value":true})"},
      {R"({"op":"window_resize","args":[800,500,"se"]})", R"({"ok":true,"value":null})"},
      {R"({"op":"window_resize","args":["abc",500]})", R"({"ok":true,"value":null})"},
      {R"({"op":"window_minimize","args":[]})", R"({"ok":true,"value":null})"},
      {R"({"op":"attach","args":[]})", R"({"ok":false,"error":"unknown window operation: attach"})"},
      {R"({"op":"frame"})", R"({"ok":false,"error":"unknown window operation: frame"})"},
      {R"(not json)", R"({"ok":false,"error":"bad bridge message"})"},
      {R"({"args":[]})", R"({"ok":false,"error":"bad bridge message"})"},
  };
  for (const auto& [message, reply] : cases) EXPECT_EQ(dispatch_bridge_message(api, message), reply) << message;
  EXPECT_EQ(window.current.width, 1024);
  EXPECT_EQ(window.current.height, 680);
  EXPECT_EQ(window.current.x + window.current.width, 1380);
  EXPECT_EQ(window.current.y + window.current.height, 940);
}

}  // namespace
}  // namespace zuno::startup
