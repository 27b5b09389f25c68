// The one keyed digest the Agent computes (the proofs to its pages, page_proof.h), behind a small
// interface: OpenSSL's on Linux (hmac_sha256_openssl.cpp), the system's CNG on Windows
// (win32/hmac_sha256_bcrypt.cpp), where the cross build has no OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace pylox {

inline constexpr std::size_t HMAC_SHA256_BYTES = 32;

// HMAC-SHA256 of data under key into out; false when the system's digest could not be had.
bool HmacSha256(const unsigned char* key, std::size_t keySize, std::string_view data,
                std::array<unsigned char, HMAC_SHA256_BYTES>& out);

// Overwrites secret bytes in a way the compiler does not drop as a dead store.
void WipeSecret(void* data, std::size_t size);

} // namespace pylox
