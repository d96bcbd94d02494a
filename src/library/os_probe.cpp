// Probe selection and the per-process caches of drive answers and of the mount table; also the
// probe of systems that have neither drive letters nor /sbin/mount.
#include "library/os_probe.hpp"

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

namespace zuno::library {

namespace {

// Holds the process-wide probe and remembers what it answered about drives and mounts. Each cached
// lookup checks under the mutex, releases it, asks the probe and locks again to store the answer.
// The release is required: os_probe() takes the same non-recursive mutex, so calling it with the
// lock held would deadlock. Drive answers stay until the probe is replaced, while the mount text
// is read again once it reaches the age below.
constexpr double MOUNT_TABLE_TTL_SEC = 5.0;

struct ProbeCaches {
  std::mutex mutex;
  std::shared_ptr<OsProbe> probe;
  // A stored nullopt is a remembered "no answer" and differs from a missing letter, which has not
  // been asked about yet.
  std::map<char, std::optional<int>> drive_types;
  std::map<char, std::optional<std::string>> drive_unc;
  std::optional<std::string> mount_text;
  // Tells a read that produced no text from no read at all, since mount_text is empty in both
  // cases.
  bool mount_read = false;
  std::chrono::steady_clock::time_point mount_read_at;
};

ProbeCaches& caches() {
  static ProbeCaches* instance = new ProbeCaches();  // never destroyed: detached readers
  return *instance;
}

char upper_letter(char c) {
  // Folding the case makes d: and D: share one cache entry.
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

#if !defined(_WIN32) && !defined(__APPLE__)
namespace {
class OtherSystemProbe final : public OsProbe {
 public:
  HostSystem system() const override { return HostSystem::other; }
  std::optional<int> drive_type(const std::string&) override { return std::nullopt; }
  NetConnection network_connection(const std::string&) override { return {}; }
  std::optional<std::string> mount_output() override { return std::nullopt; }
};
}  // namespace

std::shared_ptr<OsProbe> native_os_probe() {
  static const std::shared_ptr<OsProbe> probe = std::make_shared<OtherSystemProbe>();
  return probe;
}
#endif

std::shared_ptr<OsProbe> os_probe() {
  auto& c = caches();
  std::lock_guard lock(c.mutex);
  if (!c.probe) c.probe = native_os_probe();
  return c.probe;
}

void set_os_probe_for_tests(std::shared_ptr<OsProbe> probe) {
  auto& c = caches();
  std::lock_guard lock(c.mutex);
  // A null probe brings the native one back. The caches are emptied under the same lock, because
  // their answers came from the previous probe.
  c.probe = probe ? std::move(probe) : native_os_probe();
  c.drive_types.clear();
  c.drive_unc.clear();
  c.mount_text.reset();
  c.mount_read = false;
}

// The system is asked outside the lock: two threads asking about one drive at once may both
// ask, and get equal answers.
std::optional<int> cached_drive_type(char drive_letter) {
  const char letter = upper_letter(drive_letter);
  auto& c = caches();
  {
    std::lock_guard lock(c.mutex);
    auto it = c.drive_types.find(letter);
    if (it != c.drive_types.end()) return it->second;
  }
  auto answer = os_probe()->drive_type(std::string(1, letter) + ":\\");
  std::lock_guard lock(c.mutex);
  c.drive_types[letter] = answer;
  return answer;
}

std::optional<std::string> cached_drive_unc_root(char drive_letter) {
  const char letter = upper_letter(drive_letter);
  auto& c = caches();
  {
    std::lock_guard lock(c.mutex);
    auto it = c.drive_unc.find(letter);
    if (it != c.drive_unc.end()) return it->second;
  }
  NetConnection answer = os_probe()->network_connection(std::string(1, letter) + ":");
  std::optional<std::string> root;
  // A failed query or a remote name that is not UNC becomes nullopt, and that is cached as well,
  // so the drive is not asked again.
  if (answer.result == 0 && answer.remote.rfind("\\\\", 0) == 0) root = answer.remote;
  std::lock_guard lock(c.mutex);
  c.drive_unc[letter] = root;
  return root;
}

std::optional<std::string> cached_mount_output() {
  auto& c = caches();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(c.mutex);
    if (c.mount_read &&
        std::chrono::duration<double>(now - c.mount_read_at).count() < MOUNT_TABLE_TTL_SEC) {
      return c.mount_text;
    }
  }
  auto text = os_probe()->mount_output();
  std::lock_guard lock(c.mutex);
  c.mount_text = text;
  c.mount_read = true;
  // The clock is read again here so that a slow read does not use up part of the text's lifetime.
  // A failed read is kept for the same time as a good one.
  c.mount_read_at = std::chrono::steady_clock::now();
  return text;
}

}  // namespace zuno::library
