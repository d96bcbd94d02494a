// One-time SMS login codes: sending through the push relay, checking, and their limits.
#pragma once

#include <cstddef>
#include <string>

namespace zuno::accounts {

inline constexpr double SMS_CODE_TTL_SECONDS = 300;
inline constexpr double SMS_SEND_INTERVAL_SECONDS = 60;
inline constexpr int SMS_MAX_VERIFY_ATTEMPTS = 5;
inline constexpr double SMS_RELAY_TIMEOUT_SEC = 10;
// Sends per phone number and per client address: at most SMS_SHORT_WINDOW_MAX within
// SMS_SHORT_WINDOW_SECONDS and SMS_DAY_MAX within a day, so that nobody can run up the relay's
// bill or flood one number from many addresses.
inline constexpr std::size_t SMS_SHORT_WINDOW_MAX = 5;
inline constexpr double SMS_SHORT_WINDOW_SECONDS = 600;
inline constexpr std::size_t SMS_DAY_MAX = 20;
inline constexpr double SMS_DAY_SECONDS = 86400;
// Send logs are swept of keys idle for a day once a table holds this many, and cut to the newer
// half beyond SMS_SEND_LOGS_MAX.
inline constexpr std::size_t SMS_SEND_LOGS_SWEEP_AT = 10000;
inline constexpr std::size_t SMS_SEND_LOGS_MAX = 50000;

struct SmsSendResult {
  int status = 200;     // 200 sent; 400 refused or relay failure; 429 a send limit reached
  std::string message;  // "" when sent, else the message for the user
};

// Sends a new code to the phone for a request from `client_ip`. The limits are checked and the
// slot reserved under the lock, the relay request runs outside it, and a failed send gives every
// reserved slot back. Refusals by limit: "发送太频繁，请 {seconds} 秒后再试" (one phone within a
// minute, 400), "该手机号获取验证码次数过多，请 {wait} 后再试" and
// "该网络地址获取验证码次数过多，请 {wait} 后再试" (429; wait "{n} 分钟" or "{n} 小时").
SmsSendResult send_sms_code(const std::string& phone, const std::string& client_ip);
// "" when the code is right (it is then used up), else the message to show.
std::string verify_sms_code(const std::string& phone, const std::string& code);

// Tests: forgets every code and send time; puts a known pending code in place.
void clear_sms_codes_for_tests();
void set_sms_code_for_tests(const std::string& phone, const std::string& code, double expires_at);

}  // namespace zuno::accounts
