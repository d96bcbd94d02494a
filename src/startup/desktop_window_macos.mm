// The desktop window on macOS: an NSWindow with its native frame holding a WKWebView
// (macOS 11 or later for script replies). Everything here runs on the main thread except post(),
// which queues on the main dispatch queue. Objective-C++; compile with ARC.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <string>
#include <utility>

#include "core/error.hpp"
#include "startup/desktop_bridge.hpp"
#include "startup/desktop_window.hpp"

namespace zuno::startup {
class MacDesktopWindow;
}

@interface ZunoWindowDelegate : NSObject <NSWindowDelegate, WKScriptMessageHandler,
                                          WKScriptMessageHandlerWithReply, WKNavigationDelegate>
@property(nonatomic, assign) zuno::startup::MacDesktopWindow* owner;
@end

namespace zuno::startup {

static NSString* ns(const std::string& text) { return [NSString stringWithUTF8String:text.c_str()]; }
static std::string utf8(NSString* text) { return text ? std::string([text UTF8String]) : std::string(); }

class MacDesktopWindow : public DesktopWindow {
 public:
  MacDesktopWindow(const WindowSpec& spec, const std::string& user_script, WindowEvents events)
      : events_(std::move(events)) {
    [NSApplication sharedApplication];
    [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
    delegate_ = [ZunoWindowDelegate new];
    delegate_.owner = this;

    WKUserContentController* content = [WKUserContentController new];
    [content addUserScript:[[WKUserScript alloc] initWithSource:ns(user_script)
                                                  injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                               forMainFrameOnly:YES]];
    [content addScriptMessageHandlerWithReply:delegate_
                                 contentWorld:[WKContentWorld pageWorld]
                                         name:ns(BRIDGE_CHANNEL)];
    [content addScriptMessageHandler:delegate_ name:ns(DRAG_CHANNEL)];
    WKWebViewConfiguration* config = [WKWebViewConfiguration new];
    config.userContentController = content;

    NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                              NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;
    window_ = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, spec.width, spec.height)
                                          styleMask:style
                                            backing:NSBackingStoreBuffered
                                              defer:NO];
    window_.title = ns(spec.title);
    window_.minSize = NSMakeSize(spec.min_width, spec.min_height);
    window_.releasedWhenClosed = NO;
    window_.delegate = delegate_;
    window_.hasShadow = YES;
    [window_ center];

    view_ = [[WKWebView alloc] initWithFrame:window_.contentView.bounds configuration:config];
    view_.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    view_.navigationDelegate = delegate_;
    window_.contentView = view_;
    [view_ loadHTMLString:ns(spec.html) baseURL:nil];
  }

  void run() override {
    [window_ makeKeyAndOrderFront:nil];
    [NSApp activateIgnoringOtherApps:YES];
    post([this] {
      if (events_.started) events_.started();
    });
    [NSApp run];
  }

  void post(std::function<void()> task) override {
    auto* queued = new std::function<void()>(std::move(task));
    MacDesktopWindow* self = this;
    dispatch_async(dispatch_get_main_queue(), ^{
      std::unique_ptr<std::function<void()>> owned(queued);
      if (self->window_ != nil) (*owned)();
    });
  }

  void load_url(const std::string& url) override {
    if (view_) [view_ loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns(url)]]];
  }
  void show() override { [window_ makeKeyAndOrderFront:nil]; }
  void hide() override { [window_ orderOut:nil]; }
  void minimize() override { [window_ miniaturize:nil]; }
  void maximize() override {
    if (!window_.zoomed) [window_ zoom:nil];
  }
  void restore() override {
    if (window_.miniaturized) {
      [window_ deminiaturize:nil];
    } else if (window_.zoomed) {
      [window_ zoom:nil];
    }
  }
  bool is_maximized() override { return window_ != nil && window_.zoomed; }

  // Cocoa counts from the bottom-left of the main screen; the bridge from the top-left.
  WindowFrame frame() override {
    if (window_ == nil) return {};
    NSRect f = window_.frame;
    CGFloat top = NSMaxY(NSScreen.screens.firstObject.frame);
    return {static_cast<int>(f.origin.x), static_cast<int>(top - NSMaxY(f)),
            static_cast<int>(f.size.width), static_cast<int>(f.size.height)};
  }
  void set_frame(const WindowFrame& f) override {
    if (window_ == nil) return;
    CGFloat top = NSMaxY(NSScreen.screens.firstObject.frame);
    [window_ setFrame:NSMakeRect(f.x, top - f.y - f.height, f.width, f.height) display:YES];
  }
  void close() override { [window_ performClose:nil]; }
  void destroy() override {
    post([this] { end_window(); });
  }

  void snapshot_png(const std::string& path, std::function<void(bool)> done) override {
    if (view_ == nil) return done(false);
    auto callback = std::make_shared<std::function<void(bool)>>(std::move(done));
    std::string target = path;
    [view_ takeSnapshotWithConfiguration:nil
                       completionHandler:^(NSImage* image, NSError* error) {
                         bool ok = false;
                         if (image && !error) {
                           NSBitmapImageRep* rep = [[NSBitmapImageRep alloc] initWithData:image.TIFFRepresentation];
                           NSData* png = [rep representationUsingType:NSBitmapImageFileTypePNG properties:@{}];
                           ok = [png writeToFile:ns(target) atomically:NO];
                         }
                         (*callback)(ok);
                       }];
  }

  void run_script(const std::string& body,
                  std::function<void(bool, const std::string&)> done) override {
    if (view_ == nil) return done(false, "no window");
    auto callback = std::make_shared<std::function<void(bool, const std::string&)>>(std::move(done));
    [view_ callAsyncJavaScript:ns(body)
                     arguments:@{}
                       inFrame:nil
                inContentWorld:[WKContentWorld pageWorld]
             completionHandler:^(id result, NSError* error) {
               if (error) return (*callback)(false, utf8(error.localizedDescription));
               (*callback)(true, result ? utf8([NSString stringWithFormat:@"%@", result]) : "");
             }];
  }

  // Called by the delegate.
  bool closing() { return events_.closing && events_.closing(); }
  std::string bridge(const std::string& message) {
    return events_.bridge ? events_.bridge(message) : R"({"ok":false,"error":"no bridge"})";
  }
  void loaded(const std::string& url) {
    if (events_.loaded) events_.loaded(url);
  }
  void drag() {
    NSEvent* event = NSApp.currentEvent;
    if (window_ && event) [window_ performWindowDragWithEvent:event];
  }
  void end_window() {
    if (window_ == nil) return;
    NSWindow* window = window_;
    window_ = nil;
    view_ = nil;
    [window orderOut:nil];
    [NSApp stop:nil];
    // stop: takes effect after the next event.
    [NSApp postEvent:[NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                        location:NSZeroPoint
                                   modifierFlags:0
                                       timestamp:0
                                    windowNumber:0
                                         context:nil
                                         subtype:0
                                           data1:0
                                           data2:0]
             atStart:YES];
  }

 private:
  WindowEvents events_;
  NSWindow* window_ = nil;
  WKWebView* view_ = nil;
  ZunoWindowDelegate* delegate_ = nil;
};

bool webview_available() { return NSClassFromString(@"WKWebView") != nil; }

BridgeTransport bridge_transport() { return BridgeTransport::webkit_reply; }

std::unique_ptr<DesktopWindow> create_desktop_window(const WindowSpec& spec,
                                                     const std::string& user_script,
                                                     WindowEvents events) {
  return std::make_unique<MacDesktopWindow>(spec, user_script, std::move(events));
}

}  // namespace zuno::startup

@implementation ZunoWindowDelegate

- (BOOL)windowShouldClose:(NSWindow*)sender {
  if (self.owner->closing()) return NO;
  self.owner->end_window();
  return NO;  // end_window has taken it down
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id reply, NSString* error))replyHandler {
  NSString* text = [message.body isKindOfClass:[NSString class]] ? message.body : @"";
  replyHandler(zuno::startup::ns(self.owner->bridge(zuno::startup::utf8(text))), nil);
}

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message {
  self.owner->drag();
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
  self.owner->loaded(zuno::startup::utf8(webView.URL.absoluteString ?: @"about:blank"));
}

@end
