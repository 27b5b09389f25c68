#include "runtime/log_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace tolvik {

namespace {

constexpr char MAGIC[8] = {'S', 'V', 'L', 'O', 'G', 'E', 'N', 'C'};
constexpr unsigned char FORMAT_VERSION = 1;
constexpr unsigned char KDF_PBKDF2_SHA256 = 1;
constexpr std::size_t SALT_SIZE = 16;
constexpr std::size_t PREFIX_SIZE = 4;
constexpr std::size_t TAG_SIZE = 16;
constexpr std::size_t AUTHENTICATED_HEADER = 36; // the header without the key check
constexpr std::uint32_t MAX_ITERATIONS = 10000000;
constexpr std::uint64_t KEY_CHECK_COUNTER = ~std::uint64_t{0};

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t GetU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void DeriveKey(const std::string& passphrase, const unsigned char* salt, std::uint32_t iterations,
               std::array<unsigned char, 32>& key) {
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt,
                        static_cast<int>(SALT_SIZE), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    throw ELogCrypto("Key derivation failed");
  }
}

std::string Nonce(const std::string& header, std::uint64_t counter) {
  std::string nonce = header.substr(32, PREFIX_SIZE);
  PutU64(nonce, counter);
  return nonce;
}

std::string Aad(const std::string& header, std::uint64_t counter, std::uint32_t length) {
  std::string aad = header.substr(0, AUTHENTICATED_HEADER);
  PutU64(aad, counter);
  PutU32(aad, length);
  return aad;
}

using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-256-GCM; ciphertext and tag written to out. Returns false on a library failure.
bool Encrypt(const std::array<unsigned char, 32>& key, const std::string& nonce,
             const std::string& aad, std::string_view plain, std::string& out) {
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
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), dst, &written,
                                          reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE),
                          dst + plain.size()) != 1) {
    return false;
  }
  return true;
}

// Returns false when authentication fails; plain is filled only on success.
bool Decrypt(const std::array<unsigned char, 32>& key, const std::string& nonce,
             const std::string& aad, const unsigned char* cipher, std::size_t size,
             const unsigned char* tag, std::string& plain) {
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

// Reads exactly size bytes; returns how many were read.
std::size_t ReadFully(std::istream& in, unsigned char* dst, std::size_t size) {
  in.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(size));
  return static_cast<std::size_t>(in.gcount());
}

} // namespace

// --- writer ----------------------------------------------------------------------------------

TEncryptedLogWriter::TEncryptedLogWriter(const std::string& passphrase, std::uint32_t iterations) {
  if (passphrase.empty()) throw ELogCrypto("An encrypted log needs a key");
  if (iterations == 0 || iterations > MAX_ITERATIONS) throw ELogCrypto("Bad iteration count");
  unsigned char salt[SALT_SIZE];
  unsigned char prefix[PREFIX_SIZE];
  if (RAND_bytes(salt, sizeof(salt)) != 1 || RAND_bytes(prefix, sizeof(prefix)) != 1) {
    throw ELogCrypto("No random bytes for the log key");
  }
  DeriveKey(passphrase, salt, iterations, FKey);
  FHeader.assign(MAGIC, sizeof(MAGIC));
  FHeader += static_cast<char>(FORMAT_VERSION);
  FHeader += static_cast<char>(KDF_PBKDF2_SHA256);
  FHeader.append(2, '\0');
  PutU32(FHeader, iterations);
  FHeader.append(reinterpret_cast<const char*>(salt), sizeof(salt));
  FHeader.append(reinterpret_cast<const char*>(prefix), sizeof(prefix));
  // The key check: the tag of an empty message under a nonce no record uses. A reader tells a
  // wrong key from a damaged record by it.
  std::string check;
  if (!Encrypt(FKey, Nonce(FHeader, KEY_CHECK_COUNTER), FHeader.substr(0, AUTHENTICATED_HEADER), {},
               check)) {
    throw ELogCrypto("Log encryption failed");
  }
  FHeader += check;
}

TEncryptedLogWriter::~TEncryptedLogWriter() {
  OPENSSL_cleanse(FKey.data(), FKey.size());
}

std::string TEncryptedLogWriter::Seal(std::string_view entry) {
  if (entry.size() > LOG_MAX_ENTRY_SIZE) entry = entry.substr(0, LOG_MAX_ENTRY_SIZE);
  const auto length = static_cast<std::uint32_t>(entry.size());
  std::string record;
  record.reserve(4 + entry.size() + TAG_SIZE);
  PutU32(record, length);
  if (!Encrypt(FKey, Nonce(FHeader, FCounter), Aad(FHeader, FCounter, length), entry, record)) {
    throw ELogCrypto("Log encryption failed");
  }
  ++FCounter;
  return record;
}

// --- reader ----------------------------------------------------------------------------------

TEncryptedLogReader::TEncryptedLogReader(std::istream& in, const std::string& passphrase)
    : FIn(in) {
  unsigned char header[LOG_HEADER_SIZE];
  std::size_t got = ReadFully(FIn, header, sizeof(header));
  if (got < sizeof(MAGIC) || std::memcmp(header, MAGIC, sizeof(MAGIC)) != 0) {
    throw ELogCrypto("Not an encrypted log");
  }
  if (got < sizeof(header)) throw ELogCrypto("The log header is incomplete");
  if (header[8] != FORMAT_VERSION || header[9] != KDF_PBKDF2_SHA256) {
    throw ELogCrypto("Unknown encrypted log format");
  }
  std::uint32_t iterations = GetU32(header + 12);
  if (iterations == 0 || iterations > MAX_ITERATIONS) throw ELogCrypto("The log header is damaged");
  FHeader.assign(reinterpret_cast<const char*>(header), sizeof(header));
  DeriveKey(passphrase, header + 16, iterations, FKey);
  std::string none;
  if (!Decrypt(FKey, Nonce(FHeader, KEY_CHECK_COUNTER), FHeader.substr(0, AUTHENTICATED_HEADER),
               nullptr, 0, header + AUTHENTICATED_HEADER, none)) {
    throw EWrongLogKey();
  }
}

TEncryptedLogReader::~TEncryptedLogReader() {
  OPENSSL_cleanse(FKey.data(), FKey.size());
}

bool TEncryptedLogReader::Next(std::string& entry) {
  unsigned char lengthBytes[4];
  std::size_t got = ReadFully(FIn, lengthBytes, sizeof(lengthBytes));
  if (got == 0) return false;
  if (got < sizeof(lengthBytes)) {
    FTruncated = true;
    return false;
  }
  std::uint32_t length = GetU32(lengthBytes);
  if (length > LOG_MAX_ENTRY_SIZE) {
    throw ELogCrypto("Entry " + std::to_string(FCounter + 1) + " is damaged");
  }
  std::string body(length + TAG_SIZE, '\0');
  auto* data = reinterpret_cast<unsigned char*>(body.data());
  if (ReadFully(FIn, data, body.size()) < body.size()) {
    FTruncated = true;
    return false;
  }
  if (!Decrypt(FKey, Nonce(FHeader, FCounter), Aad(FHeader, FCounter, length), data, length,
               data + length, entry)) {
    throw ELogCrypto("Entry " + std::to_string(FCounter + 1) + " is damaged");
  }
  ++FCounter;
  return true;
}

} // namespace tolvik
