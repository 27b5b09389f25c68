// Known answers for the log cipher. Both backends (OpenSSL on Linux, CNG on Windows) run these
// same cases, so an encrypted log written on one system opens on the other.
#include "runtime/log_cipher.h"
#include "runtime/log_crypto.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using tolvik::log_cipher::TKey;

// Two digits make one byte, "0f" giving 15; an odd last digit is dropped, and text that does not
// start with a hex digit makes stoi throw.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Taken as unsigned, because a plain char from 0x80 up may be negative and would index before
  // the table. 0xf8 gives digits[15] and digits[8], "f8".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The text may not be longer than the key, 64 digits for 32 bytes, as the copy does not check. A
// shorter one leaves zeros at the end.
TKey KeyFromHex(const std::string& hex) {
  const std::string bytes = FromHex(hex);
  TKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// PBKDF2-HMAC-SHA256, first 32 bytes of the published test vectors (RFC 7914, section 11).
TEST(LogCipher, DeriveKeyGivesThePublishedPbkdf2Sha256Vectors) {
  struct Case {
    std::string Passphrase, Salt;
    std::uint32_t Iterations;
    std::string Key;
  };
  const std::vector<Case> cases = {
      {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
  };
  // The salt goes in as pointer and length, without its terminating zero. One iteration checks the
  // first round alone; 80000 also checks that the rounds are chained.
  for (const Case& c : cases) {
    TKey key{};
    tolvik::log_cipher::DeriveKey(c.Passphrase,
                                  reinterpret_cast<const unsigned char*>(c.Salt.data()),
                                  c.Salt.size(), c.Iterations, key);
    EXPECT_EQ(ToHex(std::string(key.begin(), key.end())), c.Key) << c.Passphrase;
  }
}

// AES-256-GCM test cases 13, 14 and 16 published with the GCM mode by McGrew and Viega.
struct TGcmCase {
  const char* Name;
  std::string Key, Nonce, Aad, Plain, CipherAndTag;
};
// The list is built on first use and lives until the program ends, so a reference to one of its
// cases stays valid.
const std::vector<TGcmCase>& GcmCases() {
  static const std::vector<TGcmCase> cases = {
      {"empty message", std::string(64, '0'), std::string(24, '0'), "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"one zero block", std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'),
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"partial block with associated data",
       "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  return cases;
}

TEST(LogCipher, EncryptAndDecryptGiveThePublishedGcmVectors) {
  for (const TGcmCase& c : GcmCases()) {
    SCOPED_TRACE(c.Name);
    const TKey key = KeyFromHex(c.Key);
    const std::string nonce = FromHex(c.Nonce), aad = FromHex(c.Aad), plain = FromHex(c.Plain);
    std::string sealed = "prefix"; // Encrypt appends
    ASSERT_TRUE(tolvik::log_cipher::Encrypt(key, nonce, aad, plain, sealed));
    // The old content must still stand in front, so a caller can build a record in one string.
    EXPECT_EQ(ToHex(sealed), ToHex("prefix") + c.CipherAndTag);

    const std::string body = FromHex(c.CipherAndTag);
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    // What precedes the tag is the text: in the last case 76 bytes less 16 leave 60. For the empty
    // message nothing is left and the tag starts at the first byte.
    const std::size_t size = body.size() - tolvik::log_cipher::TAG_SIZE;
    std::string opened = "unchanged";
    ASSERT_TRUE(tolvik::log_cipher::Decrypt(key, nonce, aad, bytes, size, bytes + size, opened));
    // Unlike Encrypt, Decrypt replaces its output: nothing of "unchanged" may remain.
    EXPECT_EQ(ToHex(opened), c.Plain);
  }
}

TEST(LogCipher, DecryptRefusesAChangedTagTextOrAssociatedData) {
  // The last case is used because it has both text and associated data; a case added after it must
  // have them too, or size - 1 and aad.substr(1) below no longer work.
  const TGcmCase& c = GcmCases().back();
  const TKey key = KeyFromHex(c.Key);
  const std::string nonce = FromHex(c.Nonce), aad = FromHex(c.Aad);
  const std::string body = FromHex(c.CipherAndTag);
  const std::size_t size = body.size() - tolvik::log_cipher::TAG_SIZE;
  // First and last byte of the text, then of the tag: 0, 59, 60 and 75 for this case.
  for (std::size_t flip : {std::size_t{0}, size - 1, size, body.size() - 1}) {
    std::string damaged = body;
    damaged[flip] = static_cast<char>(damaged[flip] ^ 0x01);
    const auto* bytes = reinterpret_cast<const unsigned char*>(damaged.data());
    std::string opened = "unchanged";
    EXPECT_FALSE(tolvik::log_cipher::Decrypt(key, nonce, aad, bytes, size, bytes + size, opened))
        << "byte " << flip;
    // On refusal the output stays untouched, so a caller never gets text that failed the check.
    EXPECT_EQ(opened, "unchanged");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  std::string opened;
  // Text and tag are intact here; the associated data alone lacks its first byte, 19 of 20 remain.
  EXPECT_FALSE(
      tolvik::log_cipher::Decrypt(key, nonce, aad.substr(1), bytes, size, bytes + size, opened));
}

TEST(LogCipher, RandomBytesDifferBetweenCalls) {
  unsigned char a[16] = {}, b[16] = {};
  tolvik::log_cipher::RandomBytes(a, sizeof(a));
  tolvik::log_cipher::RandomBytes(b, sizeof(b));
  // Both arrays start out equal, so a call that wrote nothing would fail here. The length is given
  // because a random byte may be zero and would end a C string.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 16),
            std::string(reinterpret_cast<char*>(b), 16));
}

// An encrypted log made from the documented format by an independent implementation (Python's
// hashlib and cryptography): salt 00..0f, nonce prefix a1b2c3d4, 1000 iterations, key "Lanternfish
// test key", two entries.
const std::string REFERENCE_LOG = FromHex("53564c4f47454e4301010000e8030000000102030405060708090a0b"
                                          "0c0d0e0fa1b2c3d4ca6bd3db663686584595adc7"
                                          "6cf9f2e132000000627863e9031d7d6657a7da114757cb8db36c66d4"
                                          "04b66969e35126d30d91737f429839f71c4fbddb"
                                          "413469e1a072def3d1d811ff79ef89153005026d2c78954f389b3100"
                                          "0000f9841150a27172b415fd9c302368d966aa3b"
                                          "7b4c60c8ceb589f3cedb05db44720fea9fa7cfc21ccf3cbe1a4ffbfd"
                                          "97d0cc96a721f2a7919ec8cc235b2722ff38c2");

TEST(LogCipher, ReaderOpensTheReferenceLog) {
  std::istringstream in(REFERENCE_LOG);
  tolvik::TEncryptedLogReader reader(in, "Lanternfish test key");
  std::vector<std::string> entries;
  std::string entry;
  while (reader.Next(entry))
    entries.push_back(entry);
  // Tells a clean end from a file cut inside a record, as Next returns false for both.
  EXPECT_FALSE(reader.Truncated());
  EXPECT_EQ(entries,
            (std::vector<std::string>{"2026-12-14 23:00:00.000 [Message] [7] first entry\n",
                                      "2026-12-14 23:00:00.001 [Error] [7] second entry\n"}));

  std::istringstream again(REFERENCE_LOG);
  // A wrong key shows in the constructor, before an entry is asked for. The stream is new because
  // the first reader has used up the other.
  EXPECT_THROW(tolvik::TEncryptedLogReader(again, "Lanternfish test kez"), tolvik::EWrongLogKey);
}

TEST(LogCipher, WriterOutputOpensWithTheSameKeyOnly) {
  tolvik::TEncryptedLogWriter writer("a key", 1000);
  std::string file = writer.Header();
  file += writer.Seal("one\n");
  // 70000 is more than 16 bits can count (65535), so the record's length must be stored in a wider
  // field.
  file += writer.Seal(std::string(70000, 'x'));
  std::istringstream in(file);
  // The reader gets just the key: the iteration count and whatever else it needs must come from
  // the header, which therefore stands first.
  tolvik::TEncryptedLogReader reader(in, "a key");
  std::string first, second, none;
  ASSERT_TRUE(reader.Next(first));
  ASSERT_TRUE(reader.Next(second));
  EXPECT_FALSE(reader.Next(none));
  EXPECT_EQ(first, "one\n");
  EXPECT_EQ(second, std::string(70000, 'x'));

  std::istringstream other(file);
  EXPECT_THROW(tolvik::TEncryptedLogReader(other, "a kez"), tolvik::EWrongLogKey);
}

} // namespace
