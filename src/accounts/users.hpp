// The user store (users.json), phone-number rules, salted password hashes and the administrator's
// initial password.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace zuno::accounts {

// Digits only; null or non-text values count as their text.
std::string normalize_phone(std::string_view text);
std::string normalize_phone_value(const core::Json& value);
// 11 digits beginning with "1", after normalising.
bool is_valid_phone(std::string_view text);

// "sha256$" salt "$" hex(SHA-256(salt ":" password)); an empty salt draws 16 random bytes (hex).
std::string password_hash(std::string_view password, std::string_view salt = {});
// Only the "sha256" form verifies; compared in constant time.
bool verify_password(std::string_view password, std::string_view stored);

std::filesystem::path users_path();
// The whole store; {"users": {}} when the file is missing, unreadable or malformed.
core::Json read_users();
// The same as a shared read-only snapshot, re-read only when the file changed on disk.
std::shared_ptr<const core::Json> users_snapshot();
// Replaces the file through a temporary file (users.json.bak keeps the previous bytes), both 0600.
// Throws core::Error(io); users.json then keeps its previous content.
void write_users(const core::Json& store);
// One read-modify-write cycle, serialised with every other: `change` gets the store as read and
// answers whether it is to be written. Whatever `change` or the write throws reaches the caller.
void modify_users(const std::function<bool(core::Json& store)>& change);

// The record under `key` in the store's `users`, when it is an object; null otherwise.
const core::Json* find_user(const core::Json& store, std::string_view key);
core::Json* find_user(core::Json& store, std::string_view key);

// {phone, role, provider} of a record ("" / "user" / "" when absent).
core::Json public_user(const core::Json& record);
// The record key of a public user: phone, else provider + ":test", else "".
std::string user_store_key(const core::Json& user);
// Adds a login method, keeping the list sorted and without duplicates.
void add_login_method(core::Json& record, std::string_view method);
std::string record_role(const core::Json& record);

// Whether an administrator record still has the initial password (or none at all).
bool admin_password_is_default(const core::Json& record);
// Whether `password` is the initial administrator password (never when there is none).
bool is_initial_admin_password(std::string_view password);
bool is_admin_phone(std::string_view phone);

// The file that holds a generated initial administrator password.
std::filesystem::path admin_initial_password_path();
// With no initial password configured: reuses the one of the file, or, while the store has no
// administrator record, generates one into the file (0600) and says where it is. Removes the file
// once the administrator has another password. Called at start-up.
void prepare_initial_admin_password();
// Removes the generated file when the record under the administrator's phone no longer has the
// initial password. Called after every password change.
void forget_initial_admin_password_if_changed();

}  // namespace zuno::accounts
