// The encrypted log file format: a header that carries the salt of the file's key, then one
// authenticated record per log entry. Each entry is written whole, so a crash loses at most the
// entry being written. docs/log-encryption.md describes the bytes.
#pragma once

#include "runtime/exceptions.h"

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace tolvik {

constexpr std::size_t LOG_HEADER_SIZE = 52;
constexpr std::uint32_t LOG_KDF_ITERATIONS = 100000;
constexpr std::uint32_t LOG_MAX_ENTRY_SIZE = 16 * 1024 * 1024;

class ELogCrypto : public Exception {
public:
  explicit ELogCrypto(const std::string& message) : Exception(message) {}
  std::string ClassName() const override { return "ELogCrypto"; }
};
// The key does not open the file.
class EWrongLogKey : public ELogCrypto {
public:
  EWrongLogKey() : ELogCrypto("The key does not open this log") {}
  std::string ClassName() const override { return "EWrongLogKey"; }
};

// Seals entries for one file. The key is derived from the passphrase with a salt of its own, so
// that no two files share a key.
class TEncryptedLogWriter {
public:
  // Throws ELogCrypto when the passphrase is empty or the crypto library fails.
  explicit TEncryptedLogWriter(const std::string& passphrase,
                               std::uint32_t iterations = LOG_KDF_ITERATIONS);
  ~TEncryptedLogWriter();
  TEncryptedLogWriter(const TEncryptedLogWriter&) = delete;
  TEncryptedLogWriter& operator=(const TEncryptedLogWriter&) = delete;

  // The bytes that begin the file.
  const std::string& Header() const { return FHeader; }
  // One record holding entry (cut at LOG_MAX_ENTRY_SIZE bytes).
  std::string Seal(std::string_view entry);

private:
  std::array<unsigned char, 32> FKey{};
  std::string FHeader;
  std::uint64_t FCounter = 0;
};

// Opens an encrypted log and returns its entries one by one; nothing is returned that did not
// pass authentication.
class TEncryptedLogReader {
public:
  // Reads and checks the header. Throws EWrongLogKey when the key does not open the file and
  // ELogCrypto when it is not an encrypted log or its header is damaged.
  TEncryptedLogReader(std::istream& in, const std::string& passphrase);
  ~TEncryptedLogReader();
  TEncryptedLogReader(const TEncryptedLogReader&) = delete;
  TEncryptedLogReader& operator=(const TEncryptedLogReader&) = delete;

  // The next entry; false at the end of the file. Throws ELogCrypto when a record is damaged.
  // A file that ends inside a record (the writer stopped in the middle of it) ends there, and
  // Truncated() tells so.
  bool Next(std::string& entry);
  bool Truncated() const { return FTruncated; }
  std::uint64_t EntriesRead() const { return FCounter; }

private:
  std::istream& FIn;
  std::array<unsigned char, 32> FKey{};
  std::string FHeader;
  std::uint64_t FCounter = 0;
  bool FTruncated = false;
};

} // namespace tolvik
