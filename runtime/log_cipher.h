// The cipher primitives under the encrypted log format (runtime/log_crypto.h): random bytes,
// PBKDF2-HMAC-SHA256 and AES-256-GCM. One backend per platform gives the same bytes: OpenSSL on
// Linux (log_cipher_openssl.cpp), Windows CNG on Windows (log_cipher_cng.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvik::log_cipher {

constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t TAG_SIZE = 16;
using TKey = std::array<unsigned char, KEY_SIZE>;

// Fills out with random bytes from the system's generator; throws ELogCrypto when it cannot.
void RandomBytes(unsigned char* out, std::size_t size);

// PBKDF2-HMAC-SHA256 of the passphrase's bytes; throws ELogCrypto on a library failure.
void DeriveKey(std::string_view passphrase, const unsigned char* salt, std::size_t saltSize,
               std::uint32_t iterations, TKey& key);

// AES-256-GCM with a 12-byte nonce: appends the ciphertext and the 16-byte tag to out. False on a
// library failure (out is then unspecified).
bool Encrypt(const TKey& key, std::string_view nonce, std::string_view aad, std::string_view plain,
             std::string& out);

// Checks tag and decrypts size bytes; plain is filled only when authentication succeeds.
bool Decrypt(const TKey& key, std::string_view nonce, std::string_view aad,
             const unsigned char* cipher, std::size_t size, const unsigned char* tag,
             std::string& plain);

// Overwrites memory in a way the compiler does not remove.
void Wipe(void* data, std::size_t size);

} // namespace tolvik::log_cipher
