// Hash digests, secure random bytes and URL-safe base64.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zuno::core {

std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
// Raw SHA-256 digest (32 bytes).
std::string sha256_bytes(std::string_view data);

// Cryptographically secure random bytes; throws core::Error(internal) if the source fails.
std::string random_bytes(std::size_t count);
// URL-safe base64 (no padding) of `count` random bytes.
std::string random_token(std::size_t count = 32);

std::string base64url_encode(std::string_view data);
// Accepts input with or without padding; throws core::Error(invalid_input) on bad characters.
std::string base64url_decode(std::string_view text);

std::string hex_encode(std::string_view data);

}  // namespace zuno::core
