/*
 * Wraps OpenSSL's one-shot HMAC and its cleansing call behind the Agent's own interface.
 */
#include "agent/hmac_sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace pylox {

bool HmacSha256(const unsigned char* key, std::size_t keySize, std::string_view data,
                std::array<unsigned char, HMAC_SHA256_BYTES>& out) {
  unsigned int size = 0;
  // HMAC gives null on failure; the size check also refuses a digest that does not fill out.
  return HMAC(EVP_sha256(), key, static_cast<int>(keySize),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
              &size) != nullptr &&
         size == out.size();
}

void WipeSecret(void* data, std::size_t size) {
  OPENSSL_cleanse(data, size);
}

} // namespace pylox
