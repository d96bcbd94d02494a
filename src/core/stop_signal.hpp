// The stop signal of a foreground command: Ctrl+C or SIGTERM (on Windows Ctrl+C, Ctrl+Break and
// the console closing).
#pragma once

namespace zuno::core {

// Installs the handler; a stop asked for from then on is kept until wait_for_stop_signal sees it.
void install_stop_signal_handler();
// Blocks until a stop signal arrives or wake_stop_waiter() is called.
void wait_for_stop_signal();
// Ends a wait_for_stop_signal as a signal would.
void wake_stop_waiter();

}  // namespace zuno::core
