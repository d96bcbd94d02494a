// Child processes on Windows: CreateProcessW with a quoted command line (never through cmd.exe),
// standard handles to NUL or to pipes, and TerminateProcess at the time limit.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "core/command_line.hpp"
#include "core/error.hpp"
#include "core/process_io.hpp"
#include "core/text.hpp"
#include "core/wide_text_windows.hpp"

namespace zuno::core {
namespace {

// Starts children through one common path: find_executable resolves the program, start launches it
// with the given standard handles, and wait_child enforces the limit. The callers differ in where
// the handles lead (the null device or two pipes) and in who waits, the caller itself or a
// background thread. Handle objects own the kernel handles, so early returns close what was
// opened.
constexpr std::size_t CAPTURE_MAX = 1 << 20;

// Sole owner of a kernel handle, with null meaning none. CreateFileW reports failure as
// INVALID_HANDLE_VALUE, which the constructor turns into null so that one test is enough.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE value) : h(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h(other.h) { other.h = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    // Without this check, a self-move would close the handle and then lose it.
    if (this != &other) {
      reset();
      h = other.h;
      other.h = nullptr;
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
};

Handle null_device(bool for_writing) {
  // TRUE makes the handle inheritable, which it must be to serve as a standard handle of the
  // child.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// The colon counts too, so a drive-relative name such as "C:tool.exe" is not searched on PATH.
bool has_separator(std::string_view name) { return name.find_first_of("/\\:") != std::string_view::npos; }

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// On failure process stays empty and error holds the Windows code.
struct Started {
  Handle process;
  DWORD error = 0;
};

// Starts argv with the given standard handles (inherited); the program is looked up on PATH
// first, so that the current folder is never searched.
Started start(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err) {
  Started started;
  const auto program = find_executable(argv[0]);
  if (!program) {
    started.error = ERROR_FILE_NOT_FOUND;
    return started;
  }
  const std::wstring application = widen(*program);
  // Not const, because CreateProcessW may write into the command line buffer.
  std::wstring command = widen(windows_command_line(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // Without this flag the three handles set below are ignored.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
    started.error = ::GetLastError();
    return started;
  }
  ::CloseHandle(pi.hThread);
  started.process = Handle(pi.hProcess);
  return started;
}

DWORD wait_ms(double timeout_sec) {
  // Zero, negative and NaN limits all fail the first comparison and mean waiting without end.
  if (!(timeout_sec > 0) || !(timeout_sec < 365.0 * 86400)) return INFINITE;
  // The floor keeps a tiny limit from becoming 0, which would not wait at all: 0.0002 s is 0.2 ms
  // and is raised to 1.
  return static_cast<DWORD>(std::max(1.0, timeout_sec * 1000.0));
}

// Waits for the child, killing it at the limit.
void wait_child(HANDLE process, double timeout_sec, ProcessResult& result) {
  if (::WaitForSingleObject(process, wait_ms(timeout_sec)) == WAIT_TIMEOUT) {
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, INFINITE);
    result.timed_out = true;
    // Windows has no such signal; 9 is the number of SIGKILL, which the POSIX side reports for a
    // child killed at the limit.
    result.signal = 9;
    return;
  }
  DWORD code = 0;
  // The code is unsigned and large ones turn negative: 0xC0000005 becomes -1073741819.
  if (::GetExitCodeProcess(process, &code)) result.exit_code = static_cast<int>(code);
}

// FormatMessageW allocates the text, which is freed after the conversion. Trailing line breaks and
// spaces are cut so that the message fits inside a longer one; with no text, code 5 gives "error
// 5".
std::string system_message(DWORD error) {
  wchar_t* text = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = text ? narrow(text) : std::string();
  ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "error " + std::to_string(error) : out;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, double timeout_sec) {
  if (argv.empty()) throw Error(ErrorKind::invalid_input, "empty command");
  ProcessResult result;
  Handle in = null_device(false), out = null_device(true);
  // Output and error share a single null handle, as nothing is read back from either.
  Started child = start(argv, in.h, out.h, out.h);
  if (!child.process.h) return result;
  result.started = true;
  wait_child(child.process.h, timeout_sec, result);
  return result;
}

CapturedProcess run_process_capture(const std::vector<std::string>& argv, double timeout_sec) {
  if (argv.empty()) throw Error(ErrorKind::invalid_input, "empty command");
  CapturedProcess captured;
  // Both ends of each pipe start out inheritable; the read ends lose that again below.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE pipes[2][2] = {};
  if (!::CreatePipe(&pipes[0][0], &pipes[0][1], &sa, 0)) return captured;
  if (!::CreatePipe(&pipes[1][0], &pipes[1][1], &sa, 0)) {
    ::CloseHandle(pipes[0][0]);
    ::CloseHandle(pipes[0][1]);
    return captured;
  }
  // From here on the pipe ends close themselves on every return.
  Handle out_read(pipes[0][0]), out_write(pipes[0][1]), err_read(pipes[1][0]), err_write(pipes[1][1]);
  // Only the child's ends are inherited.
  ::SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
  Handle in = null_device(false);
  Started child = start(argv, in.h, out_write.h, err_write.h);
  // As long as the parent holds a write end, ReadFile does not report the end of the pipe and the
  // joins below would hang.
  out_write.reset();
  err_write.reset();
  if (!child.process.h) return captured;
  captured.result.started = true;
  auto drain = [](HANDLE from, std::string& sink) {
    char buf[8192];
    DWORD got = 0;
    // Reading goes on after the cap, with the surplus dropped, so that the child does not block on
    // a full pipe.
    while (::ReadFile(from, buf, sizeof buf, &got, nullptr) && got > 0) {
      if (sink.size() < CAPTURE_MAX)
        sink.append(buf, std::min<std::size_t>(got, CAPTURE_MAX - sink.size()));
    }
  };
  // One thread per pipe, because a child blocked on one stream could not finish the other. Each
  // writes to its own string, so no lock is needed, but both must be joined before captured is
  // returned.
  std::thread out_reader(drain, out_read.h, std::ref(captured.out));
  std::thread err_reader(drain, err_read.h, std::ref(captured.err));
  // The readers end when the child (killed at the limit) has closed its ends.
  wait_child(child.process.h, timeout_sec, captured.result);
  out_reader.join();
  err_reader.join();
  return captured;
}

void start_process_detached(const std::vector<std::string>& argv, double timeout_sec) {
  if (argv.empty()) throw Error(ErrorKind::invalid_input, "empty command");
  Handle in = null_device(false), out = null_device(true);
  Started child = start(argv, in.h, out.h, out.h);
  if (!child.process.h)
    throw Error(ErrorKind::io, "[WinError " + std::to_string(child.error) + "] " +
                                   system_message(child.error) + ": '" + argv[0] + "'");
  // The shared pointer moves ownership into the thread; the process handle stays open during the
  // wait and is closed when the thread's function object goes away.
  std::thread([process = std::make_shared<Handle>(std::move(child.process)), timeout_sec] {
    ProcessResult ignored;
    wait_child(process->h, timeout_sec, ignored);
  }).detach();
}

std::optional<std::string> find_executable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // Names without an extension are tried with those of PATHEXT, as the command prompt does.
  std::vector<std::string> extensions{""};
  const auto dot = name.find_last_of('.');
  const auto slash = name.find_last_of("/\\");
  // A dot in a folder name is no extension: in "a.b\tool" the dot at 1 lies before the slash at 3,
  // so endings are still tried.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    const char* pathext = std::getenv("PATHEXT");
    for (const auto& e : split(pathext && *pathext ? pathext : ".COM;.EXE;.BAT;.CMD", ';'))
      if (!e.empty()) extensions.push_back(e);
  }
  auto try_path = [&](const std::string& base) -> std::optional<std::string> {
    for (const auto& e : extensions)
      if (is_file(widen(base + e))) return base + e;
    return std::nullopt;
  };
  if (has_separator(name)) return try_path(std::string(name));
  const char* env_path = std::getenv("PATH");
  for (const auto& dir : split(env_path ? env_path : "", ';')) {
    // An empty entry would otherwise become "\name", a path from the root of the current drive.
    if (dir.empty()) continue;
    // Avoids a doubled separator for entries such as "C:\" that already end in one.
    const bool ends = dir.back() == '\\' || dir.back() == '/';
    if (auto found = try_path(dir + (ends ? "" : "\\") + std::string(name))) return found;
  }
  return std::nullopt;
}

std::string current_executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result that fills the whole buffer was truncated, so the loop retries with double the
    // size: 260, 520, 1040 and so on.
    if (n < buf.size()) return narrow(buf.c_str(), static_cast<int>(n));
    buf.resize(buf.size() * 2);
  }
}

// _Exit skips destructors and atexit handlers, so the C++ streams and C files are flushed here
// first.
void exit_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace zuno::core
