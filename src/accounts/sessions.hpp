// The session table (in memory and in sessions.json): tokens, lifetime, the two-session cap of
// ordinary accounts with its "kicked" tombstones.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zuno::accounts {

inline constexpr int MAX_CONCURRENT_SESSIONS = 2;
// Tombstones kept per account beyond which the oldest go (a kicked client is told once; an
// account that signs in all day must not grow the table without bound).
inline constexpr int MAX_TOMBSTONES_PER_ACCOUNT = 20;

std::filesystem::path sessions_path();

// A session (object with `created_at`) is expired when more than the session lifetime has passed
// since it was created; a missing or zero `created_at` counts as expired.
bool session_expired(const core::Json& session, double now);

// New token (32 secure random bytes, URL-safe base64) for the public user of a record; ordinary
// accounts keep their newest MAX_CONCURRENT_SESSIONS live sessions, older ones become
// tombstones. Saves the table.
std::string create_session_token(const core::Json& user_record);

enum class SessionLookup { none, live, kicked };
struct SessionUser {
  SessionLookup state = SessionLookup::none;
  core::Json user;  // the session's user object when live
};
// The user of a token (shared lock). An expired session is removed (and the table saved).
SessionUser lookup_session(std::string_view token);
// True when the token names a tombstone; the tombstone is then removed and the table saved.
bool take_kicked_session(std::string_view token);
// Removes one session (logout); saves when something was removed.
void drop_session(std::string_view token);
// Removes every session and tombstone of that phone except the one of `keep_token` (the session
// that changed its own password); saves when something was removed.
void drop_sessions_of_phone(std::string_view phone, std::string_view keep_token = {});
// Copies nickname and avatar into the user of that session; saves.
void update_session_profile(std::string_view token, const std::string& nickname,
                            const std::string& avatar);

// Replaces the table with the valid, unexpired entries of sessions.json; a missing or malformed
// file leaves the table unchanged.
void load_sessions();
// Writes a copy of the table (0600, through a temporary file); errors are printed and ignored.
void save_sessions();
std::size_t session_count();
// Tests: empties the table without saving.
void clear_sessions_for_tests();

}  // namespace zuno::accounts
