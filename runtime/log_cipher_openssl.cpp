// OpenSSL backend of the log cipher; the Windows build uses log_cipher_cng.cpp instead.
#ifndef _WIN32

#include "runtime/log_cipher.h"

#include "runtime/log_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace tolvik::log_cipher {

namespace {

// The pointer carries no length and points into the view's own memory, so callers pass the size
// separately and keep the view's data alive.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL frees its ciphers in a handler it registers with atexit on first use, which runs before
// the destructors of statics and of the shared libraries loaded at start: a log entry written
// there (the channel library logs its threads stopping when it unloads) would encrypt with freed
// ciphers and crash the process on its way out. Asked before OpenSSL's first use in the process,
// OpenSSL leaves its state to the end of the process instead; the operating system frees it. Every
// use below asks first, since logging may start before this unit's statics are made.
void KeepOpenSslUntilExit() {
  [[maybe_unused]] static const bool kept =
      OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

} // namespace

void RandomBytes(unsigned char* out, std::size_t size) {
  KeepOpenSslUntilExit();
  if (RAND_bytes(out, static_cast<int>(size)) != 1)
    throw ELogCrypto("No random bytes for the log key");
}

void DeriveKey(std::string_view passphrase, const unsigned char* salt, std::size_t saltSize,
               std::uint32_t iterations, TKey& key) {
  KeepOpenSslUntilExit();
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt,
                        static_cast<int>(saltSize), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    throw ELogCrypto("Key derivation failed");
  }
}

bool Encrypt(const TKey& key, std::string_view nonce, std::string_view aad, std::string_view plain,
             std::string& out) {
  KeepOpenSslUntilExit();
  TCipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  std::size_t start = out.size();
  out.resize(start + plain.size() + TAG_SIZE);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), Bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  int written = 0;
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), dst, &written, Bytes(plain),
                                          static_cast<int>(plain.size())) != 1) {
    return false;
  }
  return EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE),
                             dst + plain.size()) == 1;
}

bool Decrypt(const TKey& key, std::string_view nonce, std::string_view aad,
             const unsigned char* cipher, std::size_t size, const unsigned char* tag,
             std::string& plain) {
  KeepOpenSslUntilExit();
  TCipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  std::string out(size, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  int written = 0;
  if (size > 0 &&
      EVP_DecryptUpdate(ctx.get(), dst, &written, cipher, static_cast<int>(size)) != 1) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE),
                          const_cast<unsigned char*>(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + written, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  plain = std::move(out);
  return true;
}

void Wipe(void* data, std::size_t size) {
  OPENSSL_cleanse(data, size);
}

} // namespace tolvik::log_cipher

#endif // _WIN32
