// The login activity file.
#include "accounts/login_activity.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/fs.hpp"
#include "settings/data_dir.hpp"

namespace zuno::accounts {
namespace {

// Keeps the recent sign-ins of each phone as a JSON object, both in memory and in its file, and
// draws per-phone figures from it. A new sign-in goes through read_unlocked, which parses the file
// again only when its stamp changed, then old entries are dropped and the whole file is rewritten
// from cached texts. The cache is shared state: record_login_activity and read_login_activity take
// this mutex before touching it, and the helpers rely on that. The mutex is not recursive, so code
// holding it must not call read_login_activity. The figures work without the lock, on a copy or on
// the caller's object.
std::mutex& activity_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

struct FileStamp {
  bool exists = false;
  std::filesystem::file_time_type mtime{};
  std::uintmax_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// Any error gives the default stamp, so a file that stays absent compares equal each time and the
// cached empty object is reused.
FileStamp stamp_of(const std::filesystem::path& path) {
  FileStamp stamp;
  std::error_code ec;
  stamp.mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return {};
  stamp.size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  stamp.exists = true;
  return stamp;
}

// The object as last read or written (guarded by the activity lock), valid while the file keeps
// the stamp it had then; a login then need not parse the whole file again.
struct Cached {
  bool valid = false;
  FileStamp stamp;
  core::Json all;
  std::unordered_map<std::string, std::string> texts;  // per phone, "phone": entries as written
};

Cached& cached() {
  static Cached* instance = new Cached();
  return *instance;
}

// The reference points into the cache, so it may be used only while the activity lock is held.
core::Json& read_unlocked() {
  Cached& c = cached();
  // Taken before the file is read: if the file changes in between, the older stamp is kept and the
  // next call reads again.
  const FileStamp stamp = stamp_of(login_activity_path());
  if (c.valid && c.stamp == stamp) return c.all;
  c.all = core::Json::object();
  if (auto text = core::read_file(login_activity_path())) {
    auto parsed = core::json_parse(*text);
    if (parsed && parsed->is_object()) c.all = std::move(*parsed);
  }
  c.stamp = stamp;
  c.valid = true;
  // The texts belong to the previous object; left in place, activity_text would write old entries
  // back over the ones just read.
  c.texts.clear();
  return c.all;
}

// json_spaced of the whole object, from the per-phone texts already made.
std::string activity_text(const core::Json& all, const std::string& changed) {
  Cached& c = cached();
  std::string out = "{";
  bool first = true;
  for (const auto& [phone, entries] : all.items()) {
    if (!first) out += ", ";
    first = false;
    auto hit = c.texts.find(phone);
    // Only the changed phone and phones without a text are serialised. A caller that alters any
    // other phone's entries would see its old text written.
    if (hit == c.texts.end() || phone == changed)
      hit = c.texts.insert_or_assign(phone, core::json_spaced(core::Json(phone)) + ": " + core::json_spaced(entries)).first;
    out += hit->second;
  }
  out += "}";
  return out;
}

// An entry counts when it is an array of at least two items whose time lies in the window.
bool in_window(const core::Json& entry, long long now) {
  if (!entry.is_array() || entry.size() < 2 || !entry[1].is_number()) return false;
  // There is only a lower bound, and it is inclusive: with now = 1000000 the limit is 1000000 -
  // 604800 = 395200, so an entry at 395200 still counts.
  return entry[1].get<double>() >= static_cast<double>(now - LOGIN_ACTIVITY_WINDOW_SECONDS);
}

std::string item_text(const core::Json& entry, std::size_t i) {
  if (entry.size() <= i || !entry[i].is_string()) return "";
  return entry[i].get<std::string>();
}

// Calls f for entries that passed in_window, so f may read items 0 and 1 unchecked but must test
// for a third. Without a given object, `own` holds the copy that `activity` then points to.
template <class F>
void for_window(const std::string& phone, long long now, const core::Json* activity, F&& f) {
  if (phone.empty()) return;
  core::Json own;
  if (!activity) {
    own = read_login_activity();
    activity = &own;
  }
  if (!activity->is_object()) return;
  auto it = activity->find(phone);
  if (it == activity->end() || !it->is_array()) return;
  for (const auto& entry : *it)
    if (in_window(entry, now)) f(entry);
}

}  // namespace

std::filesystem::path login_activity_path() { return settings::data_dir() / "login_activity.json"; }

void record_login_activity(const std::string& phone, const std::string& ip, long long now,
                           const std::string& device_id) {
  if (phone.empty()) return;
  std::lock_guard lock(activity_mutex());
  core::Json& all = read_unlocked();
  core::Json kept = core::Json::array();
  auto it = all.find(phone);
  if (it != all.end() && it->is_array())
    for (const auto& entry : *it)
      if (in_window(entry, now)) kept.push_back(entry);
  kept.push_back(core::Json::array({ip, now, device_id}));
  // New entries are appended at the end, so the surplus is cut from the front: with 201 entries
  // the first one goes.
  if (kept.size() > static_cast<std::size_t>(LOGIN_ACTIVITY_KEEP))
    kept.erase(kept.begin(), kept.begin() + static_cast<long>(kept.size() - LOGIN_ACTIVITY_KEEP));
  all[phone] = std::move(kept);
  try {
    settings::ensure_dirs();
    core::write_file_atomic(login_activity_path(), activity_text(all, phone));
    // Without the new stamp our own write would look like a foreign change, and the next call
    // would parse the file again and lose the texts.
    cached().stamp = stamp_of(login_activity_path());
  } catch (const std::exception&) {
    // Activity is a record for the administrator; a failed write never stops a login (the
    // next read goes back to the file).
    cached().valid = false;
  }
}

// Returns a copy made under the lock, so the caller can go through it while other logins are
// recorded.
core::Json read_login_activity() {
  std::lock_guard lock(activity_mutex());
  return read_unlocked();
}

int login_ip_diversity(const std::string& phone, long long now, const core::Json* activity) {
  std::set<std::string> ips;
  for_window(phone, now, activity, [&](const core::Json& e) {
    std::string ip = item_text(e, 0);
    if (!ip.empty()) ips.insert(ip);
  });
  return static_cast<int>(ips.size());
}

int login_device_diversity(const std::string& phone, long long now, const core::Json* activity) {
  std::set<std::string> devices;
  for_window(phone, now, activity, [&](const core::Json& e) {
    // Entries of two items pass the window test but carry no device.
    if (e.size() < 3) return;
    std::string device = item_text(e, 2);
    if (!device.empty()) devices.insert(device);
  });
  return static_cast<int>(devices.size());
}

core::Json login_ip_detail(const std::string& phone, long long now, const core::Json* activity,
                           int top) {
  struct Group {
    std::string ip;
    long long count = 0;
    long long last = 0;
  };
  std::vector<Group> groups;
  for_window(phone, now, activity, [&](const core::Json& e) {
    std::string ip = item_text(e, 0);
    if (ip.empty()) return;
    long long ts = static_cast<long long>(e[1].get<double>());
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.ip == ip; });
    if (g == groups.end()) {
      groups.push_back({ip, 1, ts});
    } else {
      g->count += 1;
      // Takes the maximum because the order of entries in the file is not relied on.
      g->last = std::max(g->last, ts);
    }
  });
  // Stable, so addresses with the same last time stay in the order in which they first appear.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.last > b.last; });
  core::Json out = core::Json::array();
  for (const auto& g : groups) {
    if (static_cast<int>(out.size()) >= top) break;
    out.push_back({{"ip", g.ip}, {"count", g.count}, {"last", g.last}});
  }
  return out;
}

}  // namespace zuno::accounts
