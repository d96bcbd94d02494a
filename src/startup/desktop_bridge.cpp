// The window bridge's operations, its message format and the injected page script.
#include "startup/desktop_bridge.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include "core/text.hpp"
#include "startup/desktop_tray.hpp"

namespace zuno::startup {
namespace {

// Larger than any screen; keeps the frame arithmetic far from overflow.
constexpr long long MAX_WINDOW_EXTENT = 1 << 20;

// Posting and answering, per transport. Both define send(text) → promise of the reply text, and
// drag() to start moving the window.
constexpr const char* WEBKIT_TRANSPORT = R"JS(
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.zunoWindow) return;
  var send = function (text) { return handlers.zunoWindow.postMessage(text); };
  var drag = function () { if (handlers.zunoDrag) handlers.zunoDrag.postMessage(''); };
)JS";

// Here postMessage returns no reply, so each request gets an id and its promise waits in `pending`
// until a message with that id arrives. The reply built by dispatch_bridge_message has no id, so
// whoever delivers it must add one. The drag message carries no `op` and would be refused by that
// function.
constexpr const char* WEBVIEW2_TRANSPORT = R"JS(
  var webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  var pending = new Map();
  var next_id = 1;
  webview.addEventListener('message', function (event) {
    var reply;
    try { reply = typeof event.data === 'string' ? JSON.parse(event.data) : event.data; } catch (e) { return; }
    if (!reply || !pending.has(reply.id)) return;
    var resolve = pending.get(reply.id);
    pending.delete(reply.id);
    resolve(JSON.stringify(reply));
  });
  var send = function (text) {
    var id = next_id++;
    var message = JSON.parse(text);
    message.id = id;
    return new Promise(function (resolve) {
      pending.set(id, resolve);
      webview.postMessage(JSON.stringify(message));
    });
  };
  var drag = function () { webview.postMessage('{"drag":true}'); };
)JS";

// Relies on `send` and `drag` from the transport placed before it. A reply with ok false becomes a
// rejected promise, and a null value becomes undefined. The mousedown listener runs in the capture
// phase, ahead of the page's handlers on inner elements, and leaves controls inside a drag region
// clickable.
constexpr const char* BRIDGE_BODY = R"JS(
  var call = function (op, args) {
    return Promise.resolve(send(JSON.stringify({op: op, args: args}))).then(function (text) {
      var reply = JSON.parse(text);
      if (!reply.ok) throw new Error(reply.error || 'window bridge failed');
      return reply.value === null ? undefined : reply.value;
    });
  };
  var api = Object.freeze({
    window_minimize: function () { return call('window_minimize', []); },
    window_is_maximized: function () { return call('window_is_maximized', []); },
    window_toggle_maximize: function () { return call('window_toggle_maximize', []); },
    window_close: function () { return call('window_close', []); },
    window_get_size: function () { return call('window_get_size', []); },
    window_resize: function (width, height, anchor) {
      return call('window_resize', [width === undefined ? null : width,
                                    height === undefined ? null : height,
                                    anchor === undefined ? 'nw' : anchor]);
    }
  });
  Object.defineProperty(window, 'zunoWindow', {value: api, enumerable: false, configurable: false, writable: false});
  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || !event.target || !event.target.closest) return;
    var target = event.target;
    if (!target.closest('.zuno-drag-region')) return;
    if (target.closest('button, a, input, select, textarea, label, [contenteditable], .zuno-no-drag')) return;
    event.preventDefault();
    drag();
  }, true);
)JS";

// Each dimension appears under a short and a long key, so page code may read either.
core::Json size_value(const WindowSize& size) {
  return core::Json{{"w", size.w}, {"h", size.h}, {"width", size.w}, {"height", size.h}};
}

}  // namespace

void _WindowControlApi::window_minimize() {
  if (window_ == nullptr) return;
  window_->minimize();
}

// A failing query counts as not maximized, so window_toggle_maximize then goes on to maximize.
bool _WindowControlApi::window_is_maximized() {
  if (window_ == nullptr) return false;
  try {
    return window_->is_maximized();
  } catch (const std::exception&) {
    return false;
  }
}

// Returns the state just asked for, true after maximize and false after restore, without querying
// the window again.
bool _WindowControlApi::window_toggle_maximize() {
  if (window_ == nullptr) return false;
  if (window_is_maximized()) {
    window_->restore();
    return false;
  }
  window_->maximize();
  return true;
}

void _WindowControlApi::window_close() {
  if (window_ == nullptr) return;
  // The tray has first say: the window is destroyed only when there is no tray or it did not take
  // the window.
  if (tray_ != nullptr && tray_->hide_to_tray()) return;
  window_->destroy();
}

WindowSize _WindowControlApi::window_get_size() {
  if (window_ == nullptr) return {};
  WindowFrame frame = window_->frame();
  return {frame.width, frame.height};
}

// Needs both dimensions: the page script sends null for an omitted one, which is no number, so the
// whole call is ignored rather than changing one side.
void _WindowControlApi::window_resize(const core::Json& width, const core::Json& height,
                                      const core::Json& anchor) {
  if (window_ == nullptr) return;
  std::optional<int> w = bridge_whole_number(width);
  std::optional<int> h = bridge_whole_number(height);
  if (!w || !h) return;
  std::string corner = anchor.is_string() ? anchor.get<std::string>() : "nw";
  // Minimums are applied before anchoring; otherwise the position would be worked out for a
  // smaller size and the anchored corner would move.
  window_->set_frame(anchored_frame(window_->frame(), std::max(*w, WINDOW_MIN_WIDTH),
                                    std::max(*h, WINDOW_MIN_HEIGHT), corner));
}

// Accepts what a page may plausibly send as a size: 800.9 gives 800, true gives 1, and strings go
// through the whole-number parser. Null, arrays, objects and values beyond the extent limit give
// nothing.
std::optional<int> bridge_whole_number(const core::Json& value) {
  long long number = 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<unsigned long long>();
      // Compared while still unsigned, since a value above the signed range could turn negative in
      // the cast.
      if (u > static_cast<unsigned long long>(MAX_WINDOW_EXTENT)) return std::nullopt;
      number = static_cast<long long>(u);
    } else {
      number = value.get<long long>();
    }
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    // Must precede the cast: converting NaN, infinity or a number too large for the target type is
    // undefined behaviour.
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(MAX_WINDOW_EXTENT)) return std::nullopt;
    number = static_cast<long long>(std::trunc(d));
  } else if (value.is_boolean()) {
    number = value.get<bool>() ? 1 : 0;
  } else if (value.is_string()) {
    auto parsed = core::parse_whole_number(value.get<std::string>());
    if (!parsed) return std::nullopt;
    number = *parsed;
  } else {
    return std::nullopt;
  }
  // Covers the signed and string cases, which have had no range check so far; within the limit of
  // 1048576 the cast to int loses nothing.
  if (number > MAX_WINDOW_EXTENT || number < -MAX_WINDOW_EXTENT) return std::nullopt;
  return static_cast<int>(number);
}

// The anchor names the corner that stays put. With x 100 and width 1280, a new width of 1000 at
// "ne" gives x = 100 + 1280 - 1000 = 380, so the right edge stays at 1380. "nw" and unknown
// anchors keep x and y.
WindowFrame anchored_frame(const WindowFrame& current, int width, int height,
                           std::string_view anchor) {
  WindowFrame out{current.x, current.y, width, height};
  if (anchor == "ne" || anchor == "se") out.x = current.x + current.width - width;
  if (anchor == "sw" || anchor == "se") out.y = current.y + current.height - height;
  return out;
}

// Turns one request text into one reply text. Malformed requests, unknown operations and standard
// exceptions from the window all become ok false with an error, which the page script raises again
// as a rejected promise.
std::string dispatch_bridge_message(_WindowControlApi& api, const std::string& message) {
  auto fail = [](const std::string& error) {
    return core::json_compact(core::Json{{"ok", false}, {"error", error}});
  };
  std::optional<core::Json> parsed = core::json_parse(message);
  if (!parsed || !parsed->is_object() || !parsed->contains("op") || !(*parsed)["op"].is_string())
    return fail("bad bridge message");
  const std::string op = (*parsed)["op"].get<std::string>();
  core::Json args = parsed->value("args", core::Json::array());
  if (!args.is_array()) args = core::Json::array();
  auto arg = [&args](std::size_t i, core::Json fallback) {
    // A missing argument takes its fallback: null for a size, which makes window_resize do
    // nothing, and "nw" for the anchor.
    return i < args.size() ? args[i] : fallback;
  };
  core::Json value;  // null: no result
  try {
    if (op == "window_minimize") {
      api.window_minimize();
    } else if (op == "window_is_maximized") {
      value = api.window_is_maximized();
    } else if (op == "window_toggle_maximize") {
      value = api.window_toggle_maximize();
    } else if (op == "window_close") {
      api.window_close();
    } else if (op == "window_get_size") {
      value = size_value(api.window_get_size());
    } else if (op == "window_resize") {
      api.window_resize(arg(0, nullptr), arg(1, nullptr), arg(2, "nw"));
    } else {
      return fail("unknown window operation: " + op);
    }
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  return core::json_compact(core::Json{{"ok", true}, {"value", value}});
}

// The function wrapper keeps the script's variables out of the page's globals, and the first check
// makes a second injection harmless. The transport must come before the body; if its host object
// is absent it returns early, and the page gets no zunoWindow.
std::string bridge_user_script(BridgeTransport transport) {
  std::string script = "(function () {\n  'use strict';\n  if (window.zunoWindow) return;\n";
  script += transport == BridgeTransport::webview2 ? WEBVIEW2_TRANSPORT : WEBKIT_TRANSPORT;
  script += BRIDGE_BODY;
  script += "})();\n";
  return script;
}

}  // namespace zuno::startup
