// The window bridge: the six window operations the page may call, the message format that
// carries them, and the script that gives the page its one bridge object.
//
// For the front-end: inside the desktop window (and only there) the page finds
// `window.zunoWindow`, defined before any page script runs. Every method answers a promise:
//   window_minimize()                      → undefined
//   window_is_maximized()                  → boolean
//   window_toggle_maximize()               → boolean, true when the window is now maximised
//   window_close()                         → undefined (the program ends, or hides to the tray)
//   window_get_size()                      → {w, h, width, height} in pixels (w = width, h = height)
//   window_resize(width, height, anchor)   → undefined; anchor "nw" (default), "ne", "sw" or "se"
//                                            names the corner that stays put; at least 1024×680
// A call that fails rejects with an Error. Elements with the class `zuno-drag-region` move the
// window when dragged with the left button (buttons, links and form fields inside them, and
// anything with the class `zuno-no-drag`, do not). Check `window.zunoWindow` to know whether the
// page runs in the window; a browser has none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "startup/desktop_window.hpp"

namespace zuno::startup {

class _TrayController;

inline constexpr int WINDOW_MIN_WIDTH = 1024;
inline constexpr int WINDOW_MIN_HEIGHT = 680;

struct WindowSize {
  int w = 0;
  int h = 0;
};

// Holds the window and offers exactly the page's operations; nothing else of the window is
// reachable through it. Every operation runs on the GUI thread and does nothing (with the stated
// result) while no window is attached.
class _WindowControlApi {
 public:
  // `tray` (may be null) decides whether closing hides the window instead of destroying it.
  explicit _WindowControlApi(_TrayController* tray = nullptr) : tray_(tray) {}

  // Attaches the window (null detaches it).
  void attach(DesktopWindow* window) { window_ = window; }

  void window_minimize();
  // Any failure answers false.
  bool window_is_maximized();
  // Maximised: restores and answers false; otherwise maximises and answers true. No window: false.
  bool window_toggle_maximize();
  // Hides to the tray when the tray takes it, otherwise destroys the window.
  void window_close();
  // No window: 0 × 0.
  WindowSize window_get_size();
  // Width and height as whole numbers (numbers are truncated, text must hold a whole number;
  // anything else makes the call do nothing), raised to the minimum size; `anchor` is the
  // corner that stays in place ("nw", "ne", "sw", "se"; anything else counts as "nw").
  void window_resize(const core::Json& width, const core::Json& height,
                     const core::Json& anchor = "nw");

 private:
  DesktopWindow* window_ = nullptr;
  _TrayController* tray_ = nullptr;
};

// One message from the page, {"op": name, "args": [...]}, run against the bridge. Answers
// {"ok": true, "value": result} or {"ok": false, "error": text} (unknown operation, bad message,
// or a failure inside the operation).
std::string dispatch_bridge_message(_WindowControlApi& api, const std::string& message);

// The frame after a resize to width × height that keeps the `anchor` corner of `current` fixed.
WindowFrame anchored_frame(const WindowFrame& current, int width, int height,
                           std::string_view anchor);

// A bridge argument as a whole number, as the page may send it: a number (truncated toward zero)
// or text holding a whole number; nothing for anything else or out of range.
std::optional<int> bridge_whole_number(const core::Json& value);

// The script injected at document start that defines `window.zunoWindow` and the drag regions.
std::string bridge_user_script(BridgeTransport transport);

// Names of the message channels the script posts to (webkit_reply transport).
inline constexpr const char* BRIDGE_CHANNEL = "zunoWindow";
inline constexpr const char* DRAG_CHANNEL = "zunoDrag";

}  // namespace zuno::startup
