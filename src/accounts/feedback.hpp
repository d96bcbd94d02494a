// Feedback tickets (feedback.json) and their push to the developers' WeChat through a relay.
#pragma once

#include <filesystem>

#include "core/json.hpp"

namespace zuno::accounts {

inline constexpr std::size_t FEEDBACK_KEEP_MAX = 500;
inline constexpr double FEEDBACK_PUSH_TIMEOUT_SEC = 10;
// Tickets one account may file within FEEDBACK_RATE_WINDOW_SECONDS, so that nobody can push the
// others' tickets out of the kept 500.
inline constexpr std::size_t FEEDBACK_MAX_PER_WINDOW = 5;
inline constexpr long long FEEDBACK_RATE_WINDOW_SECONDS = 3600;

std::filesystem::path feedback_path();
// The tickets in filing order; [] when the file is missing, unreadable, malformed or not a list.
core::Json read_feedback_items();
// Rewrites the file (0600) with the last 500 tickets.
void write_feedback_items(const core::Json& items);
// GET to the push address with key1..key3; true only when the relay answers JSON `code` 200.
bool push_feedback_to_wechat(const core::Json& ticket);

}  // namespace zuno::accounts
