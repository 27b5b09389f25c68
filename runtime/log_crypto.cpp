/*
 * Turns log entries into sealed records and back, under a key derived from a passphrase. The
 * writer builds a header with the salt, iteration count and nonce prefix, which must come before
 * its records in the output; the reader parses it, derives the same key and proves it before any
 * entry is read. Both sides then count entries in step, and that count is part of the nonce and
 * the authenticated data, so records open only in the order they were sealed and under their own
 * header.
 */
#include "runtime/log_crypto.h"

#include "runtime/log_cipher.h"

#include <cstring>

namespace tolvik {

namespace {

constexpr char MAGIC[8] = {'S', 'V', 'L', 'O', 'G', 'E', 'N', 'C'};
constexpr unsigned char FORMAT_VERSION = 1;
constexpr unsigned char KDF_PBKDF2_SHA256 = 1;
constexpr std::size_t SALT_SIZE = 16;
constexpr std::size_t PREFIX_SIZE = 4;
constexpr std::size_t TAG_SIZE = log_cipher::TAG_SIZE;
// Magic 8, version 1, key derivation 1, zero bytes 2, iterations 4, salt 16 and nonce prefix 4 add
// up to 36. The offsets 8, 9, 12, 16 and 32 used below depend on this layout.
constexpr std::size_t AUTHENTICATED_HEADER = 36; // the header without the key check
constexpr std::uint32_t MAX_ITERATIONS = 10000000;
// The highest counter value is set aside for the key check, because a record sealed under it would
// reuse that nonce with the same key.
constexpr std::uint64_t KEY_CHECK_COUNTER = ~std::uint64_t{0};

// Lowest byte first whatever the machine's byte order: 0x01020304 is stored as 04 03 02 01.
void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Each byte is widened before the shift, since p[3] << 24 on a plain int could reach the sign bit.
std::uint32_t GetU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Four prefix bytes from the header and eight counter bytes make a 12-byte nonce.
std::string Nonce(const std::string& header, std::uint64_t counter) {
  std::string nonce = header.substr(32, PREFIX_SIZE);
  PutU64(nonce, counter);
  return nonce;
}

// Binds a record to its header, position and length, 48 bytes in all; moving a record or editing
// its length makes decryption fail.
std::string Aad(const std::string& header, std::uint64_t counter, std::uint32_t length) {
  std::string aad = header.substr(0, AUTHENTICATED_HEADER);
  PutU64(aad, counter);
  PutU32(aad, length);
  return aad;
}

// Reads exactly size bytes; returns how many were read.
std::size_t ReadFully(std::istream& in, unsigned char* dst, std::size_t size) {
  // A short read also puts the stream in a failed state, so later reads return 0.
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
  log_cipher::RandomBytes(salt, sizeof(salt));
  log_cipher::RandomBytes(prefix, sizeof(prefix));
  log_cipher::DeriveKey(passphrase, salt, SALT_SIZE, iterations, FKey);
  FHeader.assign(MAGIC, sizeof(MAGIC));
  FHeader += static_cast<char>(FORMAT_VERSION);
  FHeader += static_cast<char>(KDF_PBKDF2_SHA256);
  // These two bytes place the iteration count at offset 12, where the reader expects it.
  FHeader.append(2, '\0');
  PutU32(FHeader, iterations);
  FHeader.append(reinterpret_cast<const char*>(salt), sizeof(salt));
  FHeader.append(reinterpret_cast<const char*>(prefix), sizeof(prefix));
  // The key check: the tag of an empty message under a nonce no record uses. A reader tells a
  // wrong key from a damaged record by it.
  std::string check;
  if (!log_cipher::Encrypt(FKey, Nonce(FHeader, KEY_CHECK_COUNTER),
                           FHeader.substr(0, AUTHENTICATED_HEADER), {}, check)) {
    throw ELogCrypto("Log encryption failed");
  }
  FHeader += check;
}

TEncryptedLogWriter::~TEncryptedLogWriter() {
  log_cipher::Wipe(FKey.data(), FKey.size());
}

std::string TEncryptedLogWriter::Seal(std::string_view entry) {
  // Longer entries are cut, not refused, because the reader treats a length above this limit as
  // damage.
  if (entry.size() > LOG_MAX_ENTRY_SIZE) entry = entry.substr(0, LOG_MAX_ENTRY_SIZE);
  const auto length = static_cast<std::uint32_t>(entry.size());
  std::string record;
  record.reserve(4 + entry.size() + TAG_SIZE);
  PutU32(record, length);
  if (!log_cipher::Encrypt(FKey, Nonce(FHeader, FCounter), Aad(FHeader, FCounter, length), entry,
                           record)) {
    throw ELogCrypto("Log encryption failed");
  }
  // Advanced only after a successful seal, so the count matches the records handed out.
  ++FCounter;
  return record;
}

// --- reader ----------------------------------------------------------------------------------

TEncryptedLogReader::TEncryptedLogReader(std::istream& in, const std::string& passphrase)
    : FIn(in) {
  unsigned char header[LOG_HEADER_SIZE];
  std::size_t got = ReadFully(FIn, header, sizeof(header));
  // Tested before completeness, so a short unrelated file is reported as no encrypted log, while
  // 20 bytes with the right magic count as an incomplete header.
  if (got < sizeof(MAGIC) || std::memcmp(header, MAGIC, sizeof(MAGIC)) != 0) {
    throw ELogCrypto("Not an encrypted log");
  }
  if (got < sizeof(header)) throw ELogCrypto("The log header is incomplete");
  if (header[8] != FORMAT_VERSION || header[9] != KDF_PBKDF2_SHA256) {
    throw ELogCrypto("Unknown encrypted log format");
  }
  std::uint32_t iterations = GetU32(header + 12);
  // The header is not yet authenticated here, so the bound keeps a damaged count from causing an
  // enormous derivation.
  if (iterations == 0 || iterations > MAX_ITERATIONS) throw ELogCrypto("The log header is damaged");
  FHeader.assign(reinterpret_cast<const char*>(header), sizeof(header));
  log_cipher::DeriveKey(passphrase, header + 16, SALT_SIZE, iterations, FKey);
  std::string none;
  // The first 36 header bytes are authenticated too, so a change in the salt, for instance, also
  // ends in EWrongLogKey.
  if (!log_cipher::Decrypt(FKey, Nonce(FHeader, KEY_CHECK_COUNTER),
                           FHeader.substr(0, AUTHENTICATED_HEADER), nullptr, 0,
                           header + AUTHENTICATED_HEADER, none)) {
    throw EWrongLogKey();
  }
}

TEncryptedLogReader::~TEncryptedLogReader() {
  log_cipher::Wipe(FKey.data(), FKey.size());
}

bool TEncryptedLogReader::Next(std::string& entry) {
  unsigned char lengthBytes[4];
  std::size_t got = ReadFully(FIn, lengthBytes, sizeof(lengthBytes));
  // No bytes at a record boundary is the normal end; one to three bytes mean the last record was
  // cut off, which FTruncated tells the caller.
  if (got == 0) return false;
  if (got < sizeof(lengthBytes)) {
    FTruncated = true;
    return false;
  }
  std::uint32_t length = GetU32(lengthBytes);
  // The length is still unverified, so it is limited before it sizes the buffer.
  if (length > LOG_MAX_ENTRY_SIZE) {
    throw ELogCrypto("Entry " + std::to_string(FCounter + 1) + " is damaged");
  }
  std::string body(length + TAG_SIZE, '\0');
  auto* data = reinterpret_cast<unsigned char*>(body.data());
  if (ReadFully(FIn, data, body.size()) < body.size()) {
    FTruncated = true;
    return false;
  }
  if (!log_cipher::Decrypt(FKey, Nonce(FHeader, FCounter), Aad(FHeader, FCounter, length), data,
                           length, data + length, entry)) {
    throw ELogCrypto("Entry " + std::to_string(FCounter + 1) + " is damaged");
  }
  // Stays put when decryption throws although the stream has moved past the record, so reading
  // cannot resume with the next entry.
  ++FCounter;
  return true;
}

} // namespace tolvik
