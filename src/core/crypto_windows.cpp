// Digests and the secure random source from Windows' CNG (bcrypt).
#include <windows.h>
#include <bcrypt.h>

#include "core/crypto.hpp"
#include <algorithm>

#include "core/error.hpp"

namespace zuno::core {
namespace {

// Hashes and random bytes both come from CNG, whose calls report failure as a negative status. The
// digest helper opens a provider, asks it for the digest length, feeds the data and finishes the
// hash, carrying one success flag through all steps. Failures after the provider is opened are
// thrown only once the handles are released.
std::string digest(LPCWSTR algorithm, std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, 0) < 0)
    throw Error(ErrorKind::internal, "digest unavailable");
  DWORD length = 0, got = 0;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Short-circuiting leaves hash null when the length query fails, which the cleanup below relies
  // on.
  bool ok = BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length,
                              &got, 0) >= 0 &&
            BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  std::string out(ok ? length : 0, '\0');
  // Fed in pieces: one call takes at most 4 GiB.
  for (std::size_t at = 0; ok && at < data.size();) {
    // At most 1 GiB a round, which fits a ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(data.size() - at, 1u << 30));
    ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + at)), piece, 0) >= 0;
    at += piece;
  }
  ok = ok && BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()), length, 0) >= 0;
  // The hash goes before the provider it was created from, and both before the throw, since no
  // destructor would release them.
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) throw Error(ErrorKind::internal, "digest failed");
  return out;
}

}  // namespace

std::string sha1_hex(std::string_view data) { return hex_encode(digest(BCRYPT_SHA1_ALGORITHM, data)); }

std::string sha256_bytes(std::string_view data) { return digest(BCRYPT_SHA256_ALGORITHM, data); }

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t at = 0; at < count;) {
    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(count - at, 1u << 30));
    // A null algorithm handle is only accepted together with the system-preferred flag.
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + at), piece,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
      throw Error(ErrorKind::internal, "secure random source failed");
    at += piece;
  }
  return out;
}

}  // namespace zuno::core
