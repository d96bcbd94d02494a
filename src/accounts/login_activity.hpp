// login_activity.json: from where and from which device each ordinary account signed in during
// the last seven days, and the figures drawn from it.
#pragma once

#include <filesystem>
#include <string>

#include "core/json.hpp"

namespace zuno::accounts {

inline constexpr int LOGIN_ACTIVITY_KEEP = 200;
inline constexpr int LOGIN_ACTIVITY_WINDOW_DAYS = 7;
inline constexpr long long LOGIN_ACTIVITY_WINDOW_SECONDS = LOGIN_ACTIVITY_WINDOW_DAYS * 86400LL;

std::filesystem::path login_activity_path();

// Appends [ip, now, device] to the phone's entries (the last 200 of the last 7 days remain);
// serialised with every other read and write of the file. Write errors are ignored.
void record_login_activity(const std::string& phone, const std::string& ip, long long now,
                           const std::string& device_id);
// The whole activity object; {} on any failure.
core::Json read_login_activity();

// Distinct non-empty IPs / device ids of the phone in the 7 days before `now`. Pass an activity
// object already read to avoid reading the file again.
int login_ip_diversity(const std::string& phone, long long now, const core::Json* activity = nullptr);
int login_device_diversity(const std::string& phone, long long now,
                           const core::Json* activity = nullptr);
// [{ip, count, last}] of the window, newest `last` first, at most `top`.
core::Json login_ip_detail(const std::string& phone, long long now,
                           const core::Json* activity = nullptr, int top = 12);

}  // namespace zuno::accounts
