// Login failure counters (memory only).
#include "accounts/login_throttle.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "accounts/account_settings.hpp"

namespace zuno::accounts {
namespace {

// Counts failed logins in memory and turns too many of them into a 429 answer. Each failure goes
// into up to three tables, keyed by address with account, by account and by address, and each
// table has its own limit but the same lockout time. A login first asks check_login_attempt, then
// reports a failure or clears the counts after success. One mutex guards the three tables; the
// helpers that take a Table expect it to be held. Entries expire lazily, when their key is looked
// up or counted again or when a sweep runs.
struct Failures {
  long long count = 0;
  double last_at = 0;
};

struct Table {
  std::unordered_map<std::string, Failures> entries;
  // The size at which the next sweep runs: a sweep that frees little moves it up, so that a
  // table full of live entries is not swept at every failure.
  std::size_t sweep_at = LOGIN_COUNTERS_SWEEP_AT;
};

struct Counters {
  std::mutex mutex;
  Table by_pair;     // "{ip}|{account}"
  Table by_account;  // the phone, or "admin"
  Table by_address;  // the client address
};

Counters& counters() {
  static Counters* instance = new Counters();
  return *instance;
}

// The limits are not stored with the entries, so counts already held are judged by the settings
// read at each call.
struct Limits {
  double lockout = 0;
  long long pair = 0;
  long long account = 0;
  long long address = 0;
};

Limits current_limits() {
  auto settings = account_settings();
  Limits l;
  l.lockout = static_cast<double>(settings->login_lockout_seconds);
  l.pair = settings->login_max_failures;
  // The account and address limits are multiples of the pair limit, since these tables add up
  // failures from several addresses or several accounts.
  l.account = settings->login_max_failures * LOGIN_ACCOUNT_FAILURE_FACTOR;
  l.address = settings->login_max_failures * LOGIN_ADDRESS_FAILURE_FACTOR;
  return l;
}

// Keeps the table bounded: expired entries go first; if a flood over many keys still leaves too
// many, the older half goes (those keys start counting again).
void bound(Table& table, double now, double lockout) {
  auto& entries = table.entries;
  if (entries.size() < table.sweep_at) return;
  // The same test as in remaining_in, so a sweep never removes an entry that could still lock its
  // key.
  std::erase_if(entries, [&](const auto& item) { return now - item.second.last_at > lockout; });
  if (entries.size() >= LOGIN_COUNTERS_MAX) {
    std::vector<double> times;
    times.reserve(entries.size());
    for (const auto& item : entries) times.push_back(item.second.last_at);
    auto middle = times.begin() + static_cast<long>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    const double cut = *middle;
    // Entries tied with the middle time go too: times 1, 2, 3, 4 give a cut of 3 and leave only 4,
    // and if all times are equal the table is emptied.
    std::erase_if(entries, [&](const auto& item) { return item.second.last_at <= cut; });
  }
  // Half as many entries again may come before the next sweep: 1000 left gives 1500, unless the
  // lower or upper bound applies. The upper bound makes sure the halving above is reached once the
  // table is full.
  table.sweep_at = std::min(LOGIN_COUNTERS_MAX,
                            std::max(LOGIN_COUNTERS_SWEEP_AT, entries.size() + entries.size() / 2));
}

// Seconds left of the key's lockout in the table, 0 when it is not locked.
long long remaining_in(Table& table, const std::string& key, long long max_failures, double lockout,
                       double now) {
  auto it = table.entries.find(key);
  if (it == table.entries.end()) return 0;
  const double since = now - it->second.last_at;
  // An expired entry is dropped here, which is why a lookup takes the table as non-const.
  if (since > lockout) {
    table.entries.erase(it);
    return 0;
  }
  // The fraction is cut off, so in the last second of a lockout this gives 0 and the key counts as
  // free: 600 - 599.5 becomes 0.
  if (it->second.count >= max_failures) return static_cast<long long>(std::trunc(lockout - since));
  return 0;
}

void count_in(Table& table, const std::string& key, double lockout, double now) {
  // Runs before the insertion, so the sweep cannot remove the entry about to be counted or
  // invalidate its iterator.
  bound(table, now, lockout);
  auto [it, fresh] = table.entries.try_emplace(key, Failures{0, now});
  // After a full lockout time without failures the count starts over, so this failure becomes
  // number 1. Otherwise each failure moves last_at forward, and the lockout runs from the latest
  // one.
  if (!fresh && now - it->second.last_at > lockout) it->second.count = 0;
  it->second.count += 1;
  it->second.last_at = now;
}

core::HttpResponse locked_answer(const std::string& before, long long remaining,
                                 const char* after) {
  // Rounds up to whole minutes: 60 seconds give 1, 61 give 2.
  long long minutes = std::max<long long>(1, (remaining + 59) / 60);
  return core::error_response(429, before + std::to_string(minutes) + after);
}

}  // namespace

// Callers of the functions that take a key must build it here, or they would miss the entries
// written by record_login_attempt_failure.
std::string login_throttle_key(std::string_view client_ip, std::string_view account) {
  std::string key(client_ip);
  key += '|';
  key += account;
  return key;
}

long long login_block_remaining(const std::string& key) {
  const Limits l = current_limits();
  const double now = accounts_now();
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  return remaining_in(c.by_pair, key, l.pair, l.lockout, now);
}

void record_login_failure(const std::string& key) {
  const Limits l = current_limits();
  const double now = accounts_now();
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  count_in(c.by_pair, key, l.lockout, now);
}

// Clears the pair only; the account and address counts remain.
void clear_login_failures(const std::string& key) {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  c.by_pair.entries.erase(key);
}

std::optional<core::HttpResponse> check_login_throttle(const std::string& key) {
  long long remaining = login_block_remaining(key);
  if (remaining <= 0) return std::nullopt;
  return locked_answer("失败次数过多，请 ", remaining, " 分钟后再试");
}

// Only looks and counts nothing, so being refused does not prolong a lockout. The three values are
// read under one lock and the answer is built after its release.
std::optional<core::HttpResponse> check_login_attempt(std::string_view client_ip,
                                                      std::string_view account) {
  const Limits l = current_limits();
  const double now = accounts_now();
  long long pair = 0, by_account = 0, by_address = 0;
  {
    Counters& c = counters();
    std::lock_guard lock(c.mutex);
    pair = remaining_in(c.by_pair, login_throttle_key(client_ip, account), l.pair, l.lockout, now);
    by_account = remaining_in(c.by_account, std::string(account), l.account, l.lockout, now);
    by_address = remaining_in(c.by_address, std::string(client_ip), l.address, l.lockout, now);
  }
  // When several limits are reached, the narrowest one is reported, even if another has longer to
  // run.
  if (pair > 0) return locked_answer("失败次数过多，请 ", pair, " 分钟后再试");
  if (by_account > 0)
    return locked_answer("该账号登录失败次数过多，已临时锁定，请 ", by_account, " 分钟后再试");
  if (by_address > 0)
    return locked_answer("该网络地址登录失败次数过多，请 ", by_address, " 分钟后再试");
  return std::nullopt;
}

void record_login_attempt_failure(std::string_view client_ip, std::string_view account,
                                  bool count_account) {
  const Limits l = current_limits();
  const double now = accounts_now();
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  count_in(c.by_pair, login_throttle_key(client_ip, account), l.lockout, now);
  // Skipped when the caller says the account does not exist, so made-up names do not fill this
  // table.
  if (count_account) count_in(c.by_account, std::string(account), l.lockout, now);
  count_in(c.by_address, std::string(client_ip), l.lockout, now);
}

void record_address_failure(std::string_view client_ip) {
  const Limits l = current_limits();
  const double now = accounts_now();
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  count_in(c.by_address, std::string(client_ip), l.lockout, now);
}

// The address count is left standing: otherwise one successful login would wipe out the failures
// the same address collected on other accounts.
void clear_login_attempt_failures(std::string_view client_ip, std::string_view account) {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  c.by_pair.entries.erase(login_throttle_key(client_ip, account));
  c.by_account.entries.erase(std::string(account));
}

std::size_t login_counter_entries_for_tests() {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  return c.by_pair.entries.size() + c.by_account.entries.size() + c.by_address.entries.size();
}

void clear_login_failures_for_tests() {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  // A fresh Table also resets sweep_at, which erasing the entries alone would leave raised.
  c.by_pair = Table{};
  c.by_account = Table{};
  c.by_address = Table{};
}

}  // namespace zuno::accounts
