// The probe on Windows: drive types and mapped network drives from the Win32 API.
#include "library/os_probe.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winnetwk.h>

#include <string>
#include "core/wide_text_windows.hpp"

#ifdef _MSC_VER
#pragma comment(lib, "mpr.lib")  // WNetGetConnectionW; other toolchains link -lmpr
#endif

namespace zuno::library {

namespace {

using core::widen;
using core::narrow;

class WindowsProbe final : public OsProbe {
 public:
  HostSystem system() const override { return HostSystem::windows; }

  std::optional<int> drive_type(const std::string& drive_root) override {
    const std::wstring root = widen(drive_root);
    return static_cast<int>(GetDriveTypeW(root.c_str()));
  }

  NetConnection network_connection(const std::string& drive) override {
    const std::wstring local = widen(drive);
    wchar_t remote[1024] = {0};
    DWORD length = 1024;
    NetConnection answer;
    answer.result = WNetGetConnectionW(local.c_str(), remote, &length);
    if (answer.result == NO_ERROR) answer.remote = narrow(remote);
    return answer;
  }

  // Windows has no /sbin/mount.
  std::optional<std::string> mount_output() override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<OsProbe> native_os_probe() {
  static const std::shared_ptr<OsProbe> probe = std::make_shared<WindowsProbe>();
  return probe;
}

}  // namespace zuno::library
