// The open-path launcher on Windows: CreateProcessW with the arguments quoted by the standard
// rules, no console window, not waited for.
#include "service/open_path.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "core/error.hpp"
#include "settings/launch_at_login.hpp"
#include "core/wide_text_windows.hpp"

namespace zuno::service {
namespace {

using core::widen;

class WindowsLauncher final : public PathLauncher {
 public:
  void start(const std::vector<std::string>& argv) override {
    std::wstring line = widen(settings::startup_command_line(argv));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
      throw core::Error(core::ErrorKind::io,
                        "[WinError " + std::to_string(GetLastError()) + "] " + argv[0]);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
};

}  // namespace

std::shared_ptr<PathLauncher> native_path_launcher() { return std::make_shared<WindowsLauncher>(); }

}  // namespace zuno::service
