// Failed-login counters and the lockouts they cause: per client address and account, per
// account across addresses, and per address across accounts (password spraying).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_types.hpp"

namespace zuno::accounts {

// One account from any number of addresses: this many times LOGIN_MAX_FAILURES within the
// lockout locks the account for every address.
inline constexpr long long LOGIN_ACCOUNT_FAILURE_FACTOR = 2;
// One address over any number of accounts (unknown phones included): this many times
// LOGIN_MAX_FAILURES within the lockout locks the address for every account.
inline constexpr long long LOGIN_ADDRESS_FAILURE_FACTOR = 4;
// Each counter table is swept of expired entries once it holds this many, and cut to its newer
// half when a sweep leaves more than LOGIN_COUNTERS_MAX (a flood over many keys).
inline constexpr std::size_t LOGIN_COUNTERS_SWEEP_AT = 10000;
inline constexpr std::size_t LOGIN_COUNTERS_MAX = 50000;

// "{client ip}|{phone}", or "{client ip}|admin" for an administrator login without a phone.
std::string login_throttle_key(std::string_view client_ip, std::string_view account);

// The counter of one key (address and account). Seconds left in its lockout (whole,
// truncated); 0 when not locked. An entry older than the lockout is forgotten.
long long login_block_remaining(const std::string& key);
void record_login_failure(const std::string& key);
void clear_login_failures(const std::string& key);
// nullopt when the key may try; else the 429 answer "失败次数过多，请 {minutes} 分钟后再试".
std::optional<core::HttpResponse> check_login_throttle(const std::string& key);

// Every limit of one attempt, in this order: the address and account ("失败次数过多，请
// {minutes} 分钟后再试"), the account from all addresses ("该账号登录失败次数过多，已临时锁定，请
// {minutes} 分钟后再试"), the address over all accounts ("该网络地址登录失败次数过多，请
// {minutes} 分钟后再试"). nullopt when the attempt may go on; else the 429 answer. `account` is
// the phone, or "admin".
std::optional<core::HttpResponse> check_login_attempt(std::string_view client_ip,
                                                      std::string_view account);
// A failed guess: counted for the pair, the account and the address. `count_account` false for
// an account that does not exist (a made-up phone at the administrator login), which would only
// fill the table.
void record_login_attempt_failure(std::string_view client_ip, std::string_view account,
                                  bool count_account = true);
// A miss that the pair does not count (an unknown phone, an account without a password) but the
// address does: a spray over many phones finds out which exist.
void record_address_failure(std::string_view client_ip);
// After a successful login: the pair's and the account's counters go; the address keeps its
// count (one good account must not reset a spray).
void clear_login_attempt_failures(std::string_view client_ip, std::string_view account);

// Entries held in all counter tables (tests).
std::size_t login_counter_entries_for_tests();
void clear_login_failures_for_tests();

}  // namespace zuno::accounts
