// The session table.
#include "accounts/sessions.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "accounts/account_settings.hpp"
#include "accounts/users.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "settings/data_dir.hpp"

namespace zuno::accounts {
namespace fs = std::filesystem;
namespace {

// Keeps login sessions by token in one table and mirrors them to sessions.json. Each change
// happens under the exclusive lock, refreshes the entry's text if its content changed, and raises
// the generation; the lock is then released before save_sessions, which takes it again in shared
// mode. That function copies texts and generation together, and write_sessions_text uses the
// generation to keep an older copy from replacing a newer one. Sessions beyond the cap stay as
// kicked entries until they are taken, dropped or trimmed.
struct Session {
  core::Json user;
  double created_at = 0;
  bool kicked = false;
  unsigned long long order = 0;  // insertion order, so the file keeps the table's order
  std::string text;              // "token": session as written to the file, kept up to date
};

struct Table {
  std::shared_mutex mutex;
  std::unordered_map<std::string, Session> sessions;
  unsigned long long next_order = 0;
  unsigned long long generation = 0;  // bumped by every change, under the lock
};

Table& table() {
  static Table* instance = new Table();
  return *instance;
}

struct SaveState {
  std::mutex mutex;
  // Generation of the newest copy on disk. It has its own mutex, so that slow file writing does
  // not hold up lookups in the table.
  unsigned long long written = 0;
};

SaveState& save_state() {
  static SaveState* instance = new SaveState();
  return *instance;
}

// The comparison is strict: a session aged exactly the lifetime is still live.
bool expired_at(double created_at, double now) {
  if (created_at == 0) return true;
  return now - created_at > static_cast<double>(account_settings()->session_ttl_seconds);
}

std::string user_phone(const core::Json& user) {
  if (!user.is_object()) return "";
  auto it = user.find("phone");
  return it != user.end() && it->is_string() ? it->get<std::string>() : std::string();
}

core::Json session_json(const Session& s) {
  core::Json j = core::Json::object();
  j["user"] = s.user;
  j["created_at"] = s.created_at;
  if (s.kicked) j["kicked"] = true;
  return j;
}

// Recomputed at every change, so that a save only joins texts.
void refresh_text(const std::string& token, Session& s) {
  s.text = core::json_spaced(core::Json(token));
  s.text += ": ";
  s.text += core::json_spaced(session_json(s));
}

// Writes one copy of the table unless a newer copy is already on disk.
void write_sessions_text(const std::string& text, unsigned long long generation) {
  SaveState& state = save_state();
  std::lock_guard lock(state.mutex);
  // Two saves may finish out of order: if the copy of generation 8 is written first, the one of
  // generation 7 stops here.
  if (generation < state.written) return;  // a newer copy is already on disk
  try {
    settings::ensure_dirs();
    core::write_file_atomic(sessions_path(), text);
    // Set only after a successful write, so a failed save does not block a later one of the same
    // generation.
    state.written = generation;
  } catch (const std::exception& e) {
    std::cerr << "保存会话失败：" << e.what() << "\n" << core::capture_stack_trace() << std::endl;
  }
}

}  // namespace

fs::path sessions_path() { return settings::data_dir() / "sessions.json"; }

bool session_expired(const core::Json& session, double now) {
  if (!session.is_object()) return true;
  auto it = session.find("created_at");
  if (it == session.end() || !it->is_number()) return true;
  return expired_at(it->get<double>(), now);
}

std::string create_session_token(const core::Json& user_record) {
  std::string token = core::random_token(32);
  core::Json user = public_user(user_record);
  const std::string phone = user["phone"].get<std::string>();
  // Administrators and users without a phone have no cap; a shared empty phone would otherwise
  // group unrelated users.
  const bool capped = record_role(user_record) != "admin" && !phone.empty();
  const double now = accounts_now();
  Table& t = table();
  {
    std::unique_lock lock(t.mutex);
    Session fresh{user, now, false, t.next_order++, {}};
    refresh_text(token, fresh);
    t.sessions[token] = std::move(fresh);
    if (capped) {
      // Pointers to entries of an unordered_map survive a rehash and the erasure of other entries,
      // so they stay usable throughout this block.
      std::vector<std::pair<const std::string*, Session*>> live, tombs;
      for (auto& [key, s] : t.sessions) {
        if (user_phone(s.user) != phone) continue;
        (s.kicked ? tombs : live).emplace_back(&key, &s);
      }
      auto newest_first = [](const auto& a, const auto& b) {
        if (a.second->created_at != b.second->created_at)
          return a.second->created_at > b.second->created_at;
        return a.second->order < b.second->order;
      };
      std::sort(live.begin(), live.end(), newest_first);
      // The new session is already in the table and is counted. With live sessions created at 10,
      // 20 and 30, the sorted order is 30, 20, 10, and index 2, the one from 10, is kicked.
      for (std::size_t i = MAX_CONCURRENT_SESSIONS; i < live.size(); ++i) {
        live[i].second->kicked = true;
        refresh_text(*live[i].first, *live[i].second);
        tombs.push_back(live[i]);
      }
      if (tombs.size() > static_cast<std::size_t>(MAX_TOMBSTONES_PER_ACCOUNT)) {
        std::sort(tombs.begin(), tombs.end(), newest_first);
        // Keys are copied before erasing, because the pointers lead into the entries about to be
        // destroyed. With 21 tombstones only index 20 goes.
        std::vector<std::string> gone;
        for (std::size_t i = MAX_TOMBSTONES_PER_ACCOUNT; i < tombs.size(); ++i)
          gone.push_back(*tombs[i].first);
        for (const auto& key : gone) t.sessions.erase(key);
      }
    }
    ++t.generation;
  }
  save_sessions();
  return token;
}

SessionUser lookup_session(std::string_view token) {
  if (token.empty()) return {};
  Table& t = table();
  const std::string key(token);
  bool expired = false;
  {
    std::shared_lock lock(t.mutex);
    auto it = t.sessions.find(key);
    if (it == t.sessions.end()) return {};
    // Tested before the age, so a tombstone past the session lifetime still reports kicked.
    if (it->second.kicked) return {SessionLookup::kicked, {}};
    if (!expired_at(it->second.created_at, accounts_now())) {
      if (!it->second.user.is_object()) return {};
      return {SessionLookup::live, it->second.user};
    }
    expired = true;
  }
  if (expired) {
    bool removed = false;
    {
      std::unique_lock lock(t.mutex);
      auto it = t.sessions.find(key);
      // The shared lock cannot be upgraded, so the table was unlocked in between. Another thread
      // may have removed, replaced or kicked the entry, and all conditions are tested again.
      if (it != t.sessions.end() && !it->second.kicked &&
          expired_at(it->second.created_at, accounts_now())) {
        t.sessions.erase(it);
        ++t.generation;
        removed = true;
      }
    }
    if (removed) save_sessions();
  }
  return {};
}

// Test and removal happen under one exclusive lock, so of two simultaneous requests with the same
// token only one gets true.
bool take_kicked_session(std::string_view token) {
  if (token.empty()) return false;
  Table& t = table();
  {
    std::unique_lock lock(t.mutex);
    auto it = t.sessions.find(std::string(token));
    if (it == t.sessions.end() || !it->second.kicked) return false;
    t.sessions.erase(it);
    ++t.generation;
  }
  save_sessions();
  return true;
}

void drop_session(std::string_view token) {
  if (token.empty()) return;
  Table& t = table();
  {
    std::unique_lock lock(t.mutex);
    if (t.sessions.erase(std::string(token)) == 0) return;
    ++t.generation;
  }
  save_sessions();
}

void drop_sessions_of_phone(std::string_view phone, std::string_view keep_token) {
  if (phone.empty()) return;
  Table& t = table();
  {
    std::unique_lock lock(t.mutex);
    std::size_t before = t.sessions.size();
    // Matches live sessions and tombstones alike. An empty keep_token spares nothing.
    std::erase_if(t.sessions, [&](const auto& item) {
      return user_phone(item.second.user) == phone &&
             (keep_token.empty() || item.first != keep_token);
    });
    if (t.sessions.size() == before) return;
    ++t.generation;
  }
  save_sessions();
}

void update_session_profile(std::string_view token, const std::string& nickname,
                            const std::string& avatar) {
  if (token.empty()) return;
  Table& t = table();
  {
    std::unique_lock lock(t.mutex);
    auto it = t.sessions.find(std::string(token));
    if (it == t.sessions.end() || !it->second.user.is_object()) return;
    it->second.user["nickname"] = nickname;
    it->second.user["avatar"] = avatar;
    // Saves write the stored text, not the user object, so without this the file would keep the
    // old nickname and avatar.
    refresh_text(it->first, it->second);
    ++t.generation;
  }
  save_sessions();
}

// Parsing happens before the lock, and the old table is cleared only once the file has proved to
// be an object. Unusable entries are skipped one by one, and the file itself is not rewritten
// here.
void load_sessions() {
  auto text = core::read_file(sessions_path());
  if (!text) return;
  auto parsed = core::json_parse(*text);
  if (!parsed || !parsed->is_object()) return;
  const double now = accounts_now();
  Table& t = table();
  std::unique_lock lock(t.mutex);
  t.sessions.clear();
  for (auto& [token, value] : parsed->items()) {
    if (!value.is_object()) continue;
    auto user = value.find("user");
    if (user == value.end() || !user->is_object()) continue;
    if (session_expired(value, now)) continue;
    Session s;
    s.user = *user;
    // session_expired has already rejected a missing or non-numeric created_at, so this conversion
    // cannot throw.
    s.created_at = value["created_at"].get<double>();
    auto kicked = value.find("kicked");
    s.kicked = kicked != value.end() && kicked->is_boolean() && kicked->get<bool>();
    // Fresh numbers in the order of reading; the file stores none.
    s.order = t.next_order++;
    refresh_text(token, s);
    t.sessions[token] = std::move(s);
  }
  ++t.generation;
}

void save_sessions() {
  Table& t = table();
  struct Line {
    unsigned long long order;
    std::string text;
  };
  std::vector<Line> copy;
  unsigned long long generation;
  {
    // Only the copying needs the lock; sorting, joining and writing run without it. The generation
    // must be read under the same lock as the texts, or it could describe a different state.
    std::shared_lock lock(t.mutex);
    copy.reserve(t.sessions.size());
    for (const auto& item : t.sessions) copy.push_back({item.second.order, item.second.text});
    generation = t.generation;
  }
  // The hash map has no stable order, so the lines are put back in insertion order.
  std::sort(copy.begin(), copy.end(), [](const Line& a, const Line& b) { return a.order < b.order; });
  // Joined from the kept texts: one ordered object of thousands of keys would cost a search
  // per key.
  std::string text = "{";
  for (const auto& line : copy) {
    if (text.size() > 1) text += ", ";
    text += line.text;
  }
  text += "}";
  write_sessions_text(text, generation);
}

std::size_t session_count() {
  Table& t = table();
  std::shared_lock lock(t.mutex);
  return t.sessions.size();
}

void clear_sessions_for_tests() {
  Table& t = table();
  std::unique_lock lock(t.mutex);
  t.sessions.clear();
  ++t.generation;
}

}  // namespace zuno::accounts
