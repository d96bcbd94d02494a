// Keeping the computer out of system sleep while an index job works. The display may still turn
// off. Every failure is ignored: keep-awake never affects the run it protects.
#pragma once

namespace zuno::settings {

// Called on the index worker's own thread when it starts and when it ends (also after a
// failure). On macOS one `caffeinate` child per process, tied to this process; on Windows the
// calling thread's execution state; nothing elsewhere. Thread-safe (one process-wide lock).
void keep_awake_start();
void keep_awake_stop();

}  // namespace zuno::settings
