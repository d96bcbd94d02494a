// Account settings and the accounts' clock.
#include "accounts/account_settings.hpp"

#include <mutex>

#include "accounts/users.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "settings/env.hpp"
#include "settings/zuno_version.hpp"

namespace zuno::accounts {
namespace {

// Holds one process-wide settings snapshot and one clock, both guarded by the same mutex. Readers
// copy a shared_ptr under the lock and use it after release, so a replacement swaps the pointer
// and leaves snapshots already handed out intact. Settings are built from the environment on first
// use unless some were set before; a null clock stands for core::unix_now().
struct Shared {
  std::mutex mutex;
  std::shared_ptr<const AccountSettings> settings;
  std::shared_ptr<const std::function<double()>> clock;
};

Shared& shared() {
  static Shared* instance = new Shared();  // never destroyed: detached request threads
  return *instance;
}

bool is_off_word(const std::string& text) {
  std::string lower = core::ascii_lower(text);
  return lower == "local" || lower == "none" || lower == "off";
}

}  // namespace

// For example, "OFF" with "host//" gives "host", and "none" with "local" gives "". A usable build
// address means env_url is not looked at.
std::string resolve_cloud_base_url(std::string_view build_url, std::string_view env_url) {
  std::string address = core::trim(build_url);
  if (address.empty() || is_off_word(address)) {
    address = core::trim(env_url);
    if (is_off_word(address)) address.clear();
  }
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

AccountSettings account_settings_from_env() {
  const settings::EnvSettings& env = settings::env();
  AccountSettings s;
  s.admin_phone = normalize_phone(env.admin_phone);
  s.admin_password = env.admin_password;
  s.session_ttl_seconds = env.session_ttl_seconds;
  s.login_max_failures = env.login_max_failures;
  s.login_lockout_seconds = env.login_lockout_seconds;
  s.sms_push_url = env.sms_push_url;
  s.feedback_push_url = env.feedback_push_url;
  s.cloud_base_url = resolve_cloud_base_url(settings::APP_CLOUD_URL, env.cloud_url);
  return s;
}

std::shared_ptr<const AccountSettings> account_settings() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  // Built while the lock is held, so account_settings_from_env must not call account_settings():
  // std::mutex is not recursive and the thread would block itself.
  if (!s.settings) s.settings = std::make_shared<const AccountSettings>(account_settings_from_env());
  return s.settings;
}

void set_account_settings(AccountSettings settings) {
  auto next = std::make_shared<const AccountSettings>(std::move(settings));
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.settings = std::move(next);
}

double accounts_now() {
  // Copied out and called after the lock is released, so a clock that itself uses these functions
  // cannot deadlock, and replacing it meanwhile does not destroy the one running.
  std::shared_ptr<const std::function<double()>> clock;
  {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    clock = s.clock;
  }
  return clock ? (*clock)() : core::unix_now();
}

void set_accounts_clock(std::function<double()> clock) {
  // An empty function becomes a null pointer, which accounts_now reads as the wall clock; wrapped
  // as it is, it would throw when called.
  auto next = clock ? std::make_shared<const std::function<double()>>(std::move(clock)) : nullptr;
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.clock = std::move(next);
}

}  // namespace zuno::accounts
