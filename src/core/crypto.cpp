// Text encodings of bytes; the digests and the random source are the system's (crypto_openssl.cpp,
// crypto_windows.cpp).
#include "core/crypto.hpp"

#include "core/error.hpp"

namespace zuno::core {
namespace {

// Turns raw bytes into hex or URL-safe base64 text and base64 text back into bytes. The digest and
// token helpers only chain a byte source with an encoder, so failures of the system calls pass
// through them. The encoder writes no padding, while the decoder strips it and also takes the
// standard alphabet.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Both spellings of the last two digits are taken, so '+' and '-' each give 62, '/' and '_' each
// give 63. '=' gives -1, hence padding must be stripped before.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

}  // namespace

std::string hex_encode(std::string_view data) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index. Byte 0xAF gives
  // 'a' then 'f'.
  for (unsigned char c : data) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256_bytes(data)); }

// The text is longer than count: 32 bytes become 43 characters.
std::string random_token(std::size_t count) { return base64url_encode(random_bytes(count)); }

std::string base64url_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (data.size() - i == 1) {
    // One leftover byte needs two digits: 'M' (0x4D) gives 19 and 16, so "TQ".
    unsigned v = byte(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

std::string base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64_value(c);
    if (v < 0) throw Error(ErrorKind::invalid_input, "invalid base64 text");
    // Old bits may overflow out of the top harmlessly, as at most the low 12 are still needed.
    // "TQ" gives 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, 'M'; the 4 bits left over are dropped.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A single character past a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) throw Error(ErrorKind::invalid_input, "invalid base64 text");
  return out;
}

}  // namespace zuno::core
