// Digests and the secure random source from OpenSSL.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/crypto.hpp"
#include "core/error.hpp"

namespace zuno::core {

// Each digest is computed in one call over the whole input into a stack buffer, and SHA-1 is then
// turned into hex. Random bytes are written straight into the returned string.
std::string sha1_hex(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hex_encode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// The digest may contain zero bytes, so the string is built with an explicit length.
std::string sha256_bytes(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A count of zero skips the generator and gives an empty string; any answer but 1 is a failure.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw Error(ErrorKind::internal, "secure random source failed");
  return out;
}

}  // namespace zuno::core
