// The user store and passwords.
#include "accounts/users.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "accounts/account_settings.hpp"
#include "accounts/request_util.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "settings/data_dir.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::accounts {
namespace fs = std::filesystem;
namespace {

// Keeps the user records in one JSON file, makes and checks their salted password hashes, and
// manages the administrator's initial password. Readers share an immutable snapshot that is parsed
// again when the file's stamp differs. Writers hold one mutex while they back up the old file,
// replace it and publish the new store as the snapshot. The initial password is held in the
// account settings and, when generated, also in a text file that is removed once the
// administrator's record no longer uses it.
constexpr std::string_view HASH_SCHEME = "sha256";

// The last store read or written, with the stamp of the file it matches. Readers share it; a
// changed stamp (another process edited the file) makes the next reader parse the file again.
struct FileStamp {
  bool exists = false;
  fs::file_time_type mtime{};
  std::uintmax_t size = 0;
  // Two stamps of a missing file compare equal, so the empty store is cached as well.
  bool operator==(const FileStamp&) const = default;
};

struct Snapshot {
  std::shared_ptr<const core::Json> store;
  FileStamp stamp;
};

// Loading the pointer atomically gives a reader its own reference: a store it is using stays alive
// after publish has put another in place.
std::atomic<std::shared_ptr<const Snapshot>>& snapshot() {
  static auto* instance = new std::atomic<std::shared_ptr<const Snapshot>>();
  return *instance;
}

FileStamp stamp_of(const fs::path& path) {
  FileStamp stamp;
  std::error_code ec;
  stamp.mtime = fs::last_write_time(path, ec);
  // A failure at either step returns a fresh stamp, so a half-filled one is never compared.
  if (ec) return FileStamp{};
  stamp.size = fs::file_size(path, ec);
  if (ec) return FileStamp{};
  stamp.exists = true;
  return stamp;
}

void publish(std::shared_ptr<const core::Json> store, const FileStamp& stamp) {
  snapshot().store(std::make_shared<const Snapshot>(Snapshot{std::move(store), stamp}));
}

std::mutex& modify_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

core::Json empty_store() {
  core::Json store = core::Json::object();
  store["users"] = core::Json::object();
  return store;
}

core::Json parse_store(const std::optional<std::string>& text) {
  if (!text) return empty_store();
  auto parsed = core::json_parse(*text);
  if (!parsed || !parsed->is_object()) return empty_store();
  auto it = parsed->find("users");
  // Only a bad "users" member is replaced; the other top-level members survive and are written
  // back with the next change.
  if (it == parsed->end() || !it->is_object()) (*parsed)["users"] = core::Json::object();
  return std::move(*parsed);
}

std::string string_member(const core::Json& record, const char* name) {
  if (!record.is_object()) return "";
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string normalize_phone(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  return digits;
}

std::string normalize_phone_value(const core::Json& value) { return normalize_phone(core::json_text(value)); }

bool is_valid_phone(std::string_view text) {
  std::string digits = normalize_phone(text);
  // "138 0000 0000" normalises to 11 digits and passes; with "+86" in front it has 13 and fails.
  return digits.size() == 11 && digits.front() == '1';
}

std::string password_hash(std::string_view password, std::string_view salt) {
  // A drawn salt is 32 hex characters. A given one is used as it is, which lets verify_password
  // reproduce a stored hash.
  std::string salt_text = salt.empty() ? core::hex_encode(core::random_bytes(16)) : std::string(salt);
  std::string material = salt_text;
  material += ':';
  material += password;
  return std::string(HASH_SCHEME) + "$" + salt_text + "$" + core::sha256_hex(material);
}

bool verify_password(std::string_view password, std::string_view stored) {
  std::size_t first = stored.find('$');
  if (first == std::string_view::npos) return false;
  std::size_t second = stored.find('$', first + 1);
  if (second == std::string_view::npos) return false;
  if (stored.substr(0, first) != HASH_SCHEME) return false;
  std::string_view salt = stored.substr(first + 1, second - first - 1);
  // Rehashes with the stored salt and compares the complete text. If the stored salt is empty,
  // password_hash draws a random one, so such a record matches no password.
  return constant_time_equals(password_hash(password, salt), stored);
}

fs::path users_path() { return settings::data_dir() / "users.json"; }

core::Json read_users() { return parse_store(core::read_file(users_path())); }

std::shared_ptr<const core::Json> users_snapshot() {
  const fs::path path = users_path();
  // The stamp is taken before the file is read. If the file changes in between, newer content is
  // filed under the older stamp and the next call simply reads again; the other order could keep
  // old content under the new stamp.
  const FileStamp stamp = stamp_of(path);
  auto current = snapshot().load();
  if (current && current->stamp == stamp) return current->store;
  auto store = std::make_shared<const core::Json>(stamp.exists ? read_users() : empty_store());
  publish(store, stamp);
  return store;
}

namespace {

// Texts of the records ("key": record) as last written: a login changes one record, so the file is mostly joined
// from texts already made (the result is exactly json_indent2 of the store). Guarded by the
// modify lock.
struct RecordText {
  core::Json record;
  std::string text;
};

std::unordered_map<std::string, RecordText>& record_texts() {
  static auto* instance = new std::unordered_map<std::string, RecordText>();
  return *instance;
}

// json_indent2 of a value that sits `depth` levels deep.
std::string indented(const core::Json& value, int depth) {
  std::string flat = core::json_indent2(value);
  std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  std::string out;
  out.reserve(flat.size() + pad.size() * 8);
  for (char c : flat) {
    out += c;
    // JSON escapes line breaks inside strings, so each one met here belongs to the layout. Depth 2
    // adds four spaces; the first line gets none because it follows its key.
    if (c == '\n') out += pad;
  }
  return out;
}

std::string users_text(const core::Json& users) {
  if (!users.is_object() || users.empty()) return indented(users, 1);
  auto& cache = record_texts();
  std::unordered_map<std::string, RecordText> next;
  next.reserve(users.size());
  std::string out = "{";
  bool first = true;
  for (const auto& [key, record] : users.items()) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    auto hit = cache.find(key);
    // Records are compared by value, so an edit made anywhere in one is noticed without the caller
    // marking it.
    if (hit != cache.end() && hit->second.record == record) {
      out += hit->second.text;
      next.emplace(key, std::move(hit->second));
    } else {
      std::string text = core::json_compact(core::Json(key)) + ": " + indented(record, 2);
      out += text;
      next.emplace(key, RecordText{record, std::move(text)});
    }
  }
  out += "\n  }";
  // Only the records just written are carried over, which drops the texts of deleted users along
  // with the entries emptied by the moves above.
  cache = std::move(next);
  return out;
}

std::string store_text(const core::Json& store) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : store.items()) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += core::json_compact(core::Json(key));
    out += ": ";
    out += key == "users" ? users_text(value) : indented(value, 1);
  }
  out += first ? "}" : "\n}";
  return out;
}

// The caller must hold modify_mutex, as the text cache has no lock of its own. The backup has to
// come before the replacement, while the previous bytes are still at the path.
void write_users_locked(core::Json store) {
  settings::ensure_dirs();
  const fs::path path = users_path();
  const std::string text = store_text(store);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    try {
      fs::path bak = path;
      bak += ".bak";
      core::keep_copy_of(path, bak);
    } catch (...) {
      // The backup is a courtesy; the write itself goes on.
    }
  }
  core::write_file_atomic(path, text);
  // Published only after the write succeeded: if that throws, the old snapshot still matches the
  // old file. The fresh stamp spares the next reader a parse.
  publish(std::make_shared<const core::Json>(std::move(store)), stamp_of(path));
}

}  // namespace

void write_users(const core::Json& store) {
  std::lock_guard lock(modify_mutex());
  write_users_locked(store);
}

void modify_users(const std::function<bool(core::Json& store)>& change) {
  // The mutex is not recursive, so `change` must not call modify_users or write_users.
  std::lock_guard lock(modify_mutex());
  // A private copy, because snapshots are shared with readers. When `change` answers false or
  // throws, the copy is dropped and nothing is published.
  core::Json store = *users_snapshot();
  if (change(store)) write_users_locked(std::move(store));
}

const core::Json* find_user(const core::Json& store, std::string_view key) {
  if (key.empty() || !store.is_object()) return nullptr;
  auto users = store.find("users");
  if (users == store.end() || !users->is_object()) return nullptr;
  auto it = users->find(std::string(key));
  return it != users->end() && it->is_object() ? &*it : nullptr;
}

core::Json* find_user(core::Json& store, std::string_view key) {
  // Casting const away is sound here because the store passed in is itself mutable.
  return const_cast<core::Json*>(find_user(static_cast<const core::Json&>(store), key));
}

core::Json public_user(const core::Json& record) {
  std::string role = string_member(record, "role");
  return core::Json{{"phone", string_member(record, "phone")},
                    {"role", role.empty() ? "user" : role},
                    {"provider", string_member(record, "provider")}};
}

std::string user_store_key(const core::Json& user) {
  std::string phone = string_member(user, "phone");
  if (!phone.empty()) return phone;
  std::string provider = string_member(user, "provider");
  if (!provider.empty()) return provider + ":test";
  return "";
}

void add_login_method(core::Json& record, std::string_view method) {
  std::vector<std::string> methods;
  auto it = record.find("login_methods");
  if (it != record.end() && it->is_array())
    for (const auto& m : *it)
      if (m.is_string()) methods.push_back(m.get<std::string>());
  methods.emplace_back(method);
  // std::unique removes only neighbouring duplicates, so the sort must come first. Adding "sms" to
  // ["sms", "password"] gives ["password", "sms"].
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  record["login_methods"] = methods;
}

std::string record_role(const core::Json& record) {
  std::string role = string_member(record, "role");
  return role.empty() ? "user" : role;
}

bool admin_password_is_default(const core::Json& record) {
  if (record_role(record) != "admin") return false;
  std::string stored = string_member(record, "password_hash");
  // A record without a hash has had no password chosen, so it counts as still on the initial one.
  if (stored.empty()) return true;
  const std::string& initial = account_settings()->admin_password;
  return !initial.empty() && verify_password(initial, stored);
}

bool is_initial_admin_password(std::string_view password) {
  const std::string& initial = account_settings()->admin_password;
  return !initial.empty() && constant_time_equals(password, initial);
}

bool is_admin_phone(std::string_view phone) {
  const std::string& admin = account_settings()->admin_phone;
  // Only the argument is normalised; the configured number must already be plain digits to match.
  return !admin.empty() && normalize_phone(phone) == admin;
}

fs::path admin_initial_password_path() {
  return settings::data_dir() / "admin-initial-password.txt";
}

// A password in the file is reused unless the record's hash rejects it, in which case the file is
// stale and goes. Without a file, one is generated only while there is no administrator record. An
// existing record without a file is left alone.
void prepare_initial_admin_password() {
  auto current = account_settings();
  if (!current->admin_password.empty() || !current->cloud_base_url.empty()) return;
  const fs::path path = admin_initial_password_path();
  std::string from_file = core::trim(core::read_file(path).value_or(""));
  core::Json store = read_users();
  const core::Json* record = find_user(store, current->admin_phone);
  std::error_code ec;
  std::string password;
  if (!from_file.empty()) {
    password = from_file;
    if (record) {
      std::string stored = string_member(*record, "password_hash");
      if (!stored.empty() && !verify_password(from_file, stored)) {
        fs::remove(path, ec);
        return;
      }
    }
  } else if (!record) {
    password = core::random_token(12);  // 16 characters from the secure source
    settings::ensure_dirs();
    // Written before the settings change below, so a failed write leaves no initial password in
    // force that nobody can look up.
    core::write_file_atomic(path, password);
    settings::write_runtime_log("notice", "admin_initial_password_created",
                                "已生成管理员初始密码", {{"path", path.string()}});
  } else {
    return;
  }
  // Prints the path only, which keeps the password itself out of the console output.
  std::cout << "管理员初始密码在文件：" << path.string() << "（登录并修改密码后该文件自动删除）"
            << std::endl;
  // The settings are copied, changed and set as a whole; the initial-password checks above read
  // the password from there.
  AccountSettings next = *current;
  next.admin_password = password;
  set_account_settings(std::move(next));
}

void forget_initial_admin_password_if_changed() {
  const fs::path path = admin_initial_password_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  auto snapshot = users_snapshot();
  const core::Json* record = find_user(*snapshot, account_settings()->admin_phone);
  // While no administrator record exists the file stays, since its password is still needed for
  // the first login.
  if (record && !admin_password_is_default(*record)) fs::remove(path, ec);
}

}  // namespace zuno::accounts
