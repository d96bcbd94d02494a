// The desktop window on Linux: a GTK 3 window holding a WebKitGTK 4.1 web view. Everything here
// runs on the GTK main thread except post(), which only queues on its idle queue.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>

#include <string>
#include <utility>

#include "core/error.hpp"
#include "startup/desktop_bridge.hpp"
#include "startup/desktop_window.hpp"

namespace zuno::startup {
namespace {

// The web view starts helper processes that inherit every descriptor not marked close-on-exec;
// one holding the service's listening socket or a client connection would keep the port bound
// and connections open after the service let go of them. Run before each process start.
void keep_descriptors_from_children() {
  // Linux lists each open descriptor of this process here as an entry named after its number, so
  // no upper limit has to be guessed. If the directory cannot be opened, the flags stay as they
  // are.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  // The listing itself occupies a descriptor; its number is kept so the loop can pass over it, and
  // closedir() releases it.
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // "." and ".." are not numbers: strtol consumes nothing and end stays at the start of the
    // name. An entry "17" is consumed whole and goes on. Descriptors 0 to 2 are left alone, so the
    // children keep the standard streams.
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    // F_SETFD replaces the whole flag set, hence the read first and the OR. A negative result from
    // F_GETFD means there is no descriptor to mark, and it is skipped.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// GTK owns the toplevel window and the window owns the view; this object holds plain pointers to
// both. on_destroy clears them, so a null window_ or view_ is how the methods learn that the
// window is gone. The signal handlers receive this object's address as their data, so it must not
// move and must outlive the window.
class GtkDesktopWindow : public DesktopWindow {
 public:
  // GTK must already be initialised, which create_desktop_window ensures through
  // webview_available(). The page is loaded last, once the script, both message channels and the
  // signal handlers are in place, so even the first page has a working bridge.
  GtkDesktopWindow(const WindowSpec& spec, const std::string& user_script, WindowEvents events)
      : events_(std::move(events)) {
    keep_descriptors_from_children();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The part after "::" is a message handler name and limits the signal to messages posted to
    // that handler. It has to equal the name registered below, or the callback is not reached.
    g_signal_connect(content, "script-message-with-reply-received::zunoWindow",
                     G_CALLBACK(&GtkDesktopWindow::on_bridge_message), this);
    g_signal_connect(content, "script-message-received::zunoDrag",
                     G_CALLBACK(&GtkDesktopWindow::on_drag_message), this);
    // Registration follows the connections above, so no message can arrive while nobody listens.
    // This channel owes the page an answer; the drag channel is one-way. The nullptr selects the
    // default script world, the one the page's own scripts run in.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_CHANNEL,
                                                                           nullptr);
    webkit_user_content_manager_register_script_message_handler(content, DRAG_CHANNEL);
    // Embedded frames do not get the script, only the top page. The two null lists set no address
    // filter, so pages opened later by load_url() receive it as well.
    WebKitUserScript* script = webkit_user_script_new(
        user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // The content manager can only be given to a view at construction, hence g_object_new with the
    // property.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);  // the view holds it
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkDesktopWindow::on_load_changed), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkDesktopWindow::on_button_press), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
    // GDK_HINT_MIN_SIZE names the fields that count; the zeros in the rest of the structure are
    // ignored.
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(GTK_WINDOW(window_), spec.frameless ? FALSE : TRUE);
    // The container takes over the view's floating reference, so destroying the window also takes
    // the view down.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkDesktopWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkDesktopWindow::on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkDesktopWindow::on_state), this);

    webkit_web_view_load_html(view_, spec.html.c_str(), nullptr);
  }

  // gtk_widget_destroy emits "destroy" before it returns, so on_destroy still finds the members
  // alive. After a normal end of the loop window_ is already null and nothing is left to do.
  ~GtkDesktopWindow() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  void run() override {
    gtk_widget_show_all(window_);
    // Queued instead of called, so that it runs from inside gtk_main() and the callback already
    // has a live loop.
    post([this] {
      if (events_.started) events_.started();
    });
    gtk_main();
  }

  // The Queued record belongs to the idle source. Its destroy notifier deletes it whether or not
  // the task ran, and G_SOURCE_REMOVE makes the source fire once.
  void post(std::function<void()> task) override {
    auto* queued = new Queued{this, std::move(task)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* q = static_cast<Queued*>(data);
          // The window may have been destroyed between queueing and running. With destroy() queued
          // first and another task behind it, the first clears window_ and the second is dropped.
          if (q->self->window_ != nullptr) q->task();
          return G_SOURCE_REMOVE;
        },
        queued, [](gpointer data) { delete static_cast<Queued*>(data); });
  }

  void load_url(const std::string& url) override {
    if (view_ == nullptr) return;
    keep_descriptors_from_children();  // a new page may get a new web process
    webkit_web_view_load_uri(view_, url.c_str());
  }
  void show() override {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    // Showing a window that is already visible changes nothing; presenting it also raises it or
    // brings it back from the minimised state.
    gtk_window_present(GTK_WINDOW(window_));
  }
  void hide() override {
    if (window_ != nullptr) gtk_widget_hide(window_);
  }
  void minimize() override {
    if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
  }
  void maximize() override {
    if (window_ != nullptr) gtk_window_maximize(GTK_WINDOW(window_));
  }
  void restore() override {
    if (window_ == nullptr) return;
    // A window minimised while maximised can carry both states. Testing the minimised one first
    // brings it back on screen still maximised; a second restore() then unmaximises it.
    if (iconified_) {
      gtk_window_deiconify(GTK_WINDOW(window_));
    } else if (gtk_window_is_maximized(GTK_WINDOW(window_))) {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    }
  }
  bool is_maximized() override {
    return window_ != nullptr && gtk_window_is_maximized(GTK_WINDOW(window_));
  }
  WindowFrame frame() override {
    WindowFrame f;
    if (window_ == nullptr) return f;
    gtk_window_get_position(GTK_WINDOW(window_), &f.x, &f.y);
    gtk_window_get_size(GTK_WINDOW(window_), &f.width, &f.height);
    return f;
  }
  void set_frame(const WindowFrame& f) override {
    if (window_ == nullptr) return;
    gtk_window_move(GTK_WINDOW(window_), f.x, f.y);
    gtk_window_resize(GTK_WINDOW(window_), f.width, f.height);
  }
  void close() override {
    if (window_ != nullptr) gtk_window_close(GTK_WINDOW(window_));
  }
  void destroy() override {
    // After the current callback (a bridge call answers first).
    post([this] {
      if (window_ != nullptr) gtk_widget_destroy(window_);
    });
  }

  // The job record carries the path and callback to the completion handler, which calls done once
  // and deletes the record. Without a view, done(false) runs before this method returns.
  void snapshot_png(const std::string& path, std::function<void(bool)> done) override {
    if (view_ == nullptr) return done(false);
    auto* job = new SnapshotJob{path, std::move(done)};
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* j = static_cast<SnapshotJob*>(data);
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // A failed snapshot yields a null surface, and a failed write a status other than
          // success; either one reports false.
          bool ok = surface != nullptr &&
                    cairo_surface_write_to_png(surface, j->path.c_str()) == CAIRO_STATUS_SUCCESS;
          if (surface) cairo_surface_destroy(surface);
          if (error) g_error_free(error);
          j->done(ok);
          delete j;
        },
        job);
  }

  void run_script(const std::string& body,
                  std::function<void(bool, const std::string&)> done) override {
    if (view_ == nullptr) return done(false, "no window");
    auto* job = new ScriptJob{std::move(done)};
    // WebKit wraps the text in an async function, so the body hands over its result with "return"
    // and may use "await"; the completion handler runs once that promise settles.
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* j = static_cast<ScriptJob*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            // A thrown exception or rejected promise ends up here, with its message in error.
            j->done(false, error ? error->message : "script failed");
          } else {
            // Strings go out bare and other values as JSON: returning 'ok' gives ok, returning {n:
            // 1} gives {"n":1}. A value without a text form becomes an empty string.
            char* text = jsc_value_is_string(value) ? jsc_value_to_string(value)
                                                    : jsc_value_to_json(value, 0);
            j->done(true, text ? text : "");
            g_free(text);
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          delete j;
        },
        job);
  }

 private:
  struct Queued {
    GtkDesktopWindow* self;
    std::function<void()> task;
  };
  struct SnapshotJob {
    std::string path;
    std::function<void(bool)> done;
  };
  struct ScriptJob {
    std::function<void(bool, const std::string&)> done;
  };

  // The callback runs to its end before the page gets its answer, so a slow one holds up the GUI
  // thread. TRUE tells WebKit that the reply has been taken care of.
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkDesktopWindow*>(data);
    char* text = jsc_value_to_string(value);
    std::string answer = self->events_.bridge ? self->events_.bridge(text ? text : "")
                                              : R"({"ok":false,"error":"no bridge"})";
    g_free(text);
    // The reply value has to be created in the script context the message came from.
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
  }

  // The window manager needs the button, screen position and time of a real press to start a move,
  // and the script message has none of them. They come from the last press stored by
  // on_button_press; button 0 means there was none yet.
  static void on_drag_message(WebKitUserContentManager*, JSCValue*, gpointer data) {
    auto* self = static_cast<GtkDesktopWindow*>(data);
    if (self->window_ == nullptr || self->press_button_ == 0) return;
    gtk_window_begin_move_drag(GTK_WINDOW(self->window_), static_cast<gint>(self->press_button_),
                               static_cast<gint>(self->press_x_root_),
                               static_cast<gint>(self->press_y_root_), self->press_time_);
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkDesktopWindow*>(data);
    self->press_button_ = event->button;
    self->press_x_root_ = event->x_root;
    self->press_y_root_ = event->y_root;
    self->press_time_ = event->time;
    return FALSE;  // the page gets the click as usual
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkDesktopWindow*>(data);
    // WebKit reports several stages per load, and only the last one passes. It also arrives after
    // a load that failed.
    if (event != WEBKIT_LOAD_FINISHED || !self->events_.loaded) return;
    const char* uri = webkit_web_view_get_uri(view);
    self->events_.loaded(uri ? uri : "");
  }

  // TRUE keeps the window; FALSE, also the answer when no callback is set, lets GTK destroy it,
  // which leads to on_destroy.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkDesktopWindow*>(data);
    return self->events_.closing && self->events_.closing() ? TRUE : FALSE;
  }

  // Clearing the pointers turns later calls and queued tasks into no-ops; leaving the main loop
  // lets run() return.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkDesktopWindow*>(data);
    self->window_ = nullptr;
    self->view_ = nullptr;
    gtk_main_quit();
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkDesktopWindow*>(data);
    // new_window_state is the complete state after the change, so the flag can be overwritten each
    // time. restore() reads it.
    self->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  WindowEvents events_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool iconified_ = false;
  guint press_button_ = 0;
  double press_x_root_ = 0;
  double press_y_root_ = 0;
  guint32 press_time_ = GDK_CURRENT_TIME;
};

}  // namespace

bool webview_available() {
  // gtk_init_check reports a missing display where gtk_init would end the process. The static runs
  // it once and keeps the answer, and a true answer also means that GTK is initialised.
  static const bool available = gtk_init_check(nullptr, nullptr) == TRUE;
  return available;
}

BridgeTransport bridge_transport() { return BridgeTransport::webkit_reply; }

std::unique_ptr<DesktopWindow> create_desktop_window(const WindowSpec& spec,
                                                     const std::string& user_script,
                                                     WindowEvents events) {
  if (!webview_available())
    throw core::Error(core::ErrorKind::unavailable, "无法打开窗口：没有可用的显示");
  return std::make_unique<GtkDesktopWindow>(spec, user_script, std::move(events));
}

}  // namespace zuno::startup
