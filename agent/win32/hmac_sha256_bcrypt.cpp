// HMAC-SHA256 through CNG (bcrypt.dll), present on every Windows the Agent runs on.
#include "agent/hmac_sha256.h"

#include <bcrypt.h>

namespace pylox {

// Once the provider is open, each step runs only if ok still holds, and a failure still reaches
// the cleanup; out holds the MAC only on true.
bool HmacSha256(const unsigned char* key, std::size_t keySize, std::string_view data,
                std::array<unsigned char, HMAC_SHA256_BYTES>& out) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  // The HMAC flag makes the hash keyed, so BCryptCreateHash can take the key.
  if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                  BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0) {
    return false;
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, const_cast<PUCHAR>(key),
                             static_cast<ULONG>(keySize), 0) >= 0;
  ok = ok && BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                            static_cast<ULONG>(data.size()), 0) >= 0;
  ok = ok && BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0) >= 0;
  // Still null if creation failed; destroyed before its provider closes.
  if (hash != nullptr) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok;
}

void WipeSecret(void* data, std::size_t size) {
  // Unlike a plain memset, this is not optimised away when the buffer is never read again.
  SecureZeroMemory(data, size);
}

} // namespace pylox
