// Failed-login counters per client address and account, and the lockout they cause.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http_types.hpp"

namespace zuno::accounts {

// "{client ip}|{phone}", or "{client ip}|admin" for an administrator login without a phone.
std::string login_throttle_key(std::string_view client_ip, std::string_view account);

// Seconds left in the lockout of a key (whole, truncated); 0 when not locked. An entry older than
// the lockout is forgotten.
long long login_block_remaining(const std::string& key);
void record_login_failure(const std::string& key);
void clear_login_failures(const std::string& key);
// nullopt when the key may try; else the 429 answer "失败次数过多，请 {minutes} 分钟后再试".
std::optional<core::HttpResponse> check_login_throttle(const std::string& key);

void clear_login_failures_for_tests();

}  // namespace zuno::accounts
