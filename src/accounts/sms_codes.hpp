// One-time SMS login codes: sending through the push relay, checking, and their limits.
#pragma once

#include <string>

namespace zuno::accounts {

inline constexpr double SMS_CODE_TTL_SECONDS = 300;
inline constexpr double SMS_SEND_INTERVAL_SECONDS = 60;
inline constexpr int SMS_MAX_VERIFY_ATTEMPTS = 5;
inline constexpr double SMS_RELAY_TIMEOUT_SEC = 10;

// Sends a new code to the phone; returns "" on success, else the message for the user. The relay
// request runs outside the lock; a failed send gives the 60-second slot back.
std::string send_sms_code(const std::string& phone);
// "" when the code is right (it is then used up), else the message to show.
std::string verify_sms_code(const std::string& phone, const std::string& code);

// Tests: forgets every code and send time; puts a known pending code in place.
void clear_sms_codes_for_tests();
void set_sms_code_for_tests(const std::string& phone, const std::string& code, double expires_at);

}  // namespace zuno::accounts
