// The few operating-system answers that library locations depend on (drive types, mapped drives,
// the mount table), behind one small interface with one implementation per operating system.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace zuno::library {

enum class HostSystem { windows, macos, other };

// Answer of WNetGetConnectionW: its result code (0 = success) and the remote name it filled in.
struct NetConnection {
  unsigned long result = 1;
  std::string remote;
};

// Raw system calls only; every decision on their answers is portable code elsewhere.
// Implementations must be callable from any thread.
class OsProbe {
 public:
  virtual ~OsProbe() = default;
  virtual HostSystem system() const = 0;
  // GetDriveTypeW of a drive root such as "Z:\\"; nullopt when the call is unavailable.
  virtual std::optional<int> drive_type(const std::string& drive_root) = 0;
  // WNetGetConnectionW of a drive such as "Z:" with a buffer of 1024 characters.
  virtual NetConnection network_connection(const std::string& drive) = 0;
  // The text printed by /sbin/mount; nullopt when it cannot be run.
  virtual std::optional<std::string> mount_output() = 0;
};

// The probe of the running system (defined once per operating system).
std::shared_ptr<OsProbe> native_os_probe();

// The probe in use: the native one unless a test replaced it.
std::shared_ptr<OsProbe> os_probe();

// Tests only: replaces the probe (nullptr restores the native one) and forgets every per-process
// answer cached from the previous probe.
void set_os_probe_for_tests(std::shared_ptr<OsProbe> probe);

// Per-process caches on top of the probe. Windows drive answers are kept for the life of the
// process (negative answers too); the mount table is read again after five seconds.
std::optional<int> cached_drive_type(char drive_letter);
std::optional<std::string> cached_drive_unc_root(char drive_letter);
std::optional<std::string> cached_mount_output();

}  // namespace zuno::library
