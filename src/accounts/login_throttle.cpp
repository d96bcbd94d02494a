// Login failure counters (memory only).
#include "accounts/login_throttle.hpp"

#include <cmath>
#include <mutex>
#include <unordered_map>

#include "accounts/account_settings.hpp"

namespace zuno::accounts {
namespace {

// Counters of keys that stopped failing are forgotten in one sweep once this many exist, so that
// guesses spread over many phone numbers cannot grow the table without bound.
constexpr std::size_t SWEEP_AT = 10000;

struct Failures {
  long long count = 0;
  double last_at = 0;
};

struct Counters {
  std::mutex mutex;
  std::unordered_map<std::string, Failures> by_key;
};

Counters& counters() {
  static Counters* instance = new Counters();
  return *instance;
}

}  // namespace

std::string login_throttle_key(std::string_view client_ip, std::string_view account) {
  std::string key(client_ip);
  key += '|';
  key += account;
  return key;
}

long long login_block_remaining(const std::string& key) {
  auto settings = account_settings();
  const double lockout = static_cast<double>(settings->login_lockout_seconds);
  const double now = accounts_now();
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  auto it = c.by_key.find(key);
  if (it == c.by_key.end()) return 0;
  const double since = now - it->second.last_at;
  if (since > lockout) {
    c.by_key.erase(it);
    return 0;
  }
  if (it->second.count >= settings->login_max_failures)
    return static_cast<long long>(std::trunc(lockout - since));
  return 0;
}

void record_login_failure(const std::string& key) {
  const double lockout = static_cast<double>(account_settings()->login_lockout_seconds);
  const double now = accounts_now();
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  if (c.by_key.size() >= SWEEP_AT)
    std::erase_if(c.by_key, [&](const auto& item) { return now - item.second.last_at > lockout; });
  auto [it, fresh] = c.by_key.try_emplace(key, Failures{0, now});
  if (!fresh && now - it->second.last_at > lockout) it->second.count = 0;
  it->second.count += 1;
  it->second.last_at = now;
}

void clear_login_failures(const std::string& key) {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  c.by_key.erase(key);
}

std::optional<core::HttpResponse> check_login_throttle(const std::string& key) {
  long long remaining = login_block_remaining(key);
  if (remaining <= 0) return std::nullopt;
  long long minutes = std::max<long long>(1, (remaining + 59) / 60);
  return core::error_response(429, "失败次数过多，请 " + std::to_string(minutes) + " 分钟后再试");
}

void clear_login_failures_for_tests() {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  c.by_key.clear();
}

}  // namespace zuno::accounts
