// The system's facts on POSIX systems.
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "core/system_info.hpp"

namespace zuno::core {

// Asks uname, sysconf and the user database, and answers with an empty string or 0 when a call
// fails.
std::string os_sysname() {
  utsname u{};
  return uname(&u) == 0 ? std::string(u.sysname) : std::string();
}

std::string os_machine() {
  utsname u{};
  return uname(&u) == 0 ? std::string(u.machine) : std::string();
}

std::uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 for an unknown value, which must not reach the unsigned product. 4,194,304
  // pages of 4096 bytes make 17,179,869,184.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::string account_home_folder() {
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? std::string(pw->pw_dir) : std::string();
}

}  // namespace zuno::core
