// The stop signal on Windows: the console's control events set a manual-reset event.
#include <windows.h>

#include "core/stop_signal.hpp"

namespace zuno::core {
namespace {

HANDLE stop_event() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(stop_event());
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void install_stop_signal_handler() {
  stop_event();
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_stop_signal() { ::WaitForSingleObject(stop_event(), INFINITE); }

void wake_stop_waiter() { ::SetEvent(stop_event()); }

}  // namespace zuno::core
