// Windows CNG (BCrypt) backend of the log cipher; other systems use log_cipher_openssl.cpp. It
// gives the same bytes: AES-256-GCM with the 12-byte nonce and 16-byte tag, PBKDF2 with
// HMAC-SHA256.
#ifdef _WIN32

#include "runtime/log_cipher.h"

#include "runtime/log_crypto.h"

#include <windows.h>

#include <bcrypt.h>

namespace tolvik::log_cipher {

namespace {

bool Succeeded(NTSTATUS status) {
  return status >= 0;
}

// A provider handle is thread-safe and costly to open: one of each for the whole process, never
// closed (the system releases it with the process; a library unloaded early leaks two handles).
class TProvider {
public:
  TProvider(const wchar_t* algorithm, ULONG flags) {
    if (!Succeeded(::BCryptOpenAlgorithmProvider(&FHandle, algorithm, nullptr, flags)))
      FHandle = nullptr;
  }
  BCRYPT_ALG_HANDLE Get() const { return FHandle; }

protected:
  BCRYPT_ALG_HANDLE FHandle = nullptr;
};

class TGcmProvider : public TProvider {
public:
  TGcmProvider() : TProvider(BCRYPT_AES_ALGORITHM, 0) {
    if (FHandle == nullptr) return;
    auto* mode = reinterpret_cast<UCHAR*>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM));
    if (!Succeeded(::BCryptSetProperty(FHandle, BCRYPT_CHAINING_MODE, mode,
                                       sizeof(BCRYPT_CHAIN_MODE_GCM), 0))) {
      ::BCryptCloseAlgorithmProvider(FHandle, 0);
      FHandle = nullptr;
    }
  }
};

BCRYPT_ALG_HANDLE Gcm() {
  static const TGcmProvider provider;
  return provider.Get();
}

BCRYPT_ALG_HANDLE HmacSha256() {
  static const TProvider provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return provider.Get();
}

// A key object for one call, destroyed with it.
class TSymmetricKey {
public:
  explicit TSymmetricKey(const TKey& key) {
    if (Gcm() == nullptr || !Succeeded(::BCryptGenerateSymmetricKey(
                                Gcm(), &FHandle, nullptr, 0, const_cast<unsigned char*>(key.data()),
                                static_cast<ULONG>(key.size()), 0))) {
      FHandle = nullptr;
    }
  }
  ~TSymmetricKey() {
    if (FHandle != nullptr) ::BCryptDestroyKey(FHandle);
  }
  TSymmetricKey(const TSymmetricKey&) = delete;
  TSymmetricKey& operator=(const TSymmetricKey&) = delete;
  BCRYPT_KEY_HANDLE Get() const { return FHandle; }

private:
  BCRYPT_KEY_HANDLE FHandle = nullptr;
};

PUCHAR Mutable(const void* p) {
  return static_cast<PUCHAR>(const_cast<void*>(p));
}

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO ModeInfo(std::string_view nonce, std::string_view aad,
                                               unsigned char* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = Mutable(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : Mutable(aad.data());
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(TAG_SIZE);
  return info;
}

} // namespace

void RandomBytes(unsigned char* out, std::size_t size) {
  if (!Succeeded(::BCryptGenRandom(nullptr, out, static_cast<ULONG>(size),
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw ELogCrypto("No random bytes for the log key");
  }
}

void DeriveKey(std::string_view passphrase, const unsigned char* salt, std::size_t saltSize,
               std::uint32_t iterations, TKey& key) {
  if (HmacSha256() == nullptr ||
      !Succeeded(::BCryptDeriveKeyPBKDF2(HmacSha256(), Mutable(passphrase.data()),
                                         static_cast<ULONG>(passphrase.size()), Mutable(salt),
                                         static_cast<ULONG>(saltSize), iterations, key.data(),
                                         static_cast<ULONG>(key.size()), 0))) {
    throw ELogCrypto("Key derivation failed");
  }
}

bool Encrypt(const TKey& key, std::string_view nonce, std::string_view aad, std::string_view plain,
             std::string& out) {
  TSymmetricKey handle(key);
  if (handle.Get() == nullptr) return false;
  const std::size_t start = out.size();
  out.resize(start + plain.size() + TAG_SIZE);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = ModeInfo(nonce, aad, dst + plain.size());
  ULONG written = 0;
  const NTSTATUS status =
      ::BCryptEncrypt(handle.Get(), plain.empty() ? nullptr : Mutable(plain.data()),
                      static_cast<ULONG>(plain.size()), &info, nullptr, 0,
                      plain.empty() ? nullptr : dst, static_cast<ULONG>(plain.size()), &written, 0);
  return Succeeded(status) && written == plain.size();
}

bool Decrypt(const TKey& key, std::string_view nonce, std::string_view aad,
             const unsigned char* cipher, std::size_t size, const unsigned char* tag,
             std::string& plain) {
  if (size == 0) {
    // Without data (the header's key check) the tag is compared here: not every CNG (wine's)
    // checks the tag of an empty message. The tag of an empty message is the message's whole
    // GCM output, so recomputing it is the same check.
    std::string expected;
    if (!Encrypt(key, nonce, aad, {}, expected) || expected.size() != TAG_SIZE) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < TAG_SIZE; ++i)
      difference |= static_cast<unsigned char>(static_cast<unsigned char>(expected[i]) ^ tag[i]);
    if (difference != 0) return false;
    plain.clear();
    return true;
  }
  TSymmetricKey handle(key);
  if (handle.Get() == nullptr) return false;
  std::string out(size, '\0');
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info =
      ModeInfo(nonce, aad, const_cast<unsigned char*>(tag));
  ULONG written = 0;
  // STATUS_AUTH_TAG_MISMATCH (or any other failure) leaves plain untouched.
  const NTSTATUS status =
      ::BCryptDecrypt(handle.Get(), Mutable(cipher), static_cast<ULONG>(size), &info, nullptr, 0,
                      reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(size), &written, 0);
  if (!Succeeded(status) || written != size) {
    ::SecureZeroMemory(out.data(), out.size());
    return false;
  }
  plain = std::move(out);
  return true;
}

void Wipe(void* data, std::size_t size) {
  ::SecureZeroMemory(data, size);
}

} // namespace tolvik::log_cipher

#endif // _WIN32
