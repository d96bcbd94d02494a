// The settings the accounts run on (administrator, sessions, throttle, relays, account center) and
// the clock they read; both fixed at start-up and replaceable by tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zuno::accounts {

struct AccountSettings {
  std::string admin_phone;     // normalised
  std::string admin_password;  // the initial administrator password; "" = none
  long long session_ttl_seconds = 2592000;
  long long login_max_failures = 5;
  long long login_lockout_seconds = 600;
  std::string sms_push_url;       // "" = no SMS relay
  std::string feedback_push_url;  // "" = no push
  std::string cloud_base_url;     // "" = not in cloud mode
};

// The account-center address: the build-time address unless it is empty or "local", "none",
// "off" (any case), else the environment's under the same rule; trailing "/" removed.
std::string resolve_cloud_base_url(std::string_view build_url, std::string_view env_url);

// From the process environment (settings::env()) and the build constants.
AccountSettings account_settings_from_env();

// The settings in force: those of the environment until replaced. Thread-safe; the snapshot
// stays valid while held.
std::shared_ptr<const AccountSettings> account_settings();
void set_account_settings(AccountSettings settings);

// Unix time in seconds with fraction; the wall clock unless a test put its own in place
// (an empty function restores the wall clock).
double accounts_now();
void set_accounts_clock(std::function<double()> clock);

}  // namespace zuno::accounts
