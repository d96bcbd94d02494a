// The login activity file.
#include "accounts/login_activity.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "accounts/private_files.hpp"
#include "core/fs.hpp"
#include "settings/data_dir.hpp"

namespace zuno::accounts {
namespace {

std::mutex& activity_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

core::Json read_unlocked() {
  auto text = core::read_file(login_activity_path());
  if (!text) return core::Json::object();
  auto parsed = core::json_parse(*text);
  if (!parsed || !parsed->is_object()) return core::Json::object();
  return std::move(*parsed);
}

// An entry counts when it is an array of at least two items whose time lies in the window.
bool in_window(const core::Json& entry, long long now) {
  if (!entry.is_array() || entry.size() < 2 || !entry[1].is_number()) return false;
  return entry[1].get<double>() >= static_cast<double>(now - LOGIN_ACTIVITY_WINDOW_SECONDS);
}

std::string item_text(const core::Json& entry, std::size_t i) {
  if (entry.size() <= i || !entry[i].is_string()) return "";
  return entry[i].get<std::string>();
}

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
  core::Json all = read_unlocked();
  core::Json kept = core::Json::array();
  auto it = all.find(phone);
  if (it != all.end() && it->is_array())
    for (const auto& entry : *it)
      if (in_window(entry, now)) kept.push_back(entry);
  kept.push_back(core::Json::array({ip, now, device_id}));
  if (kept.size() > static_cast<std::size_t>(LOGIN_ACTIVITY_KEEP))
    kept.erase(kept.begin(), kept.begin() + static_cast<long>(kept.size() - LOGIN_ACTIVITY_KEEP));
  all[phone] = std::move(kept);
  try {
    settings::ensure_dirs();
    write_private_file_atomic(login_activity_path(), core::json_spaced(all), ".tmp");
  } catch (const std::exception&) {
    // Activity is a record for the administrator; a failed write never stops a login.
  }
}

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
      g->last = std::max(g->last, ts);
    }
  });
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
