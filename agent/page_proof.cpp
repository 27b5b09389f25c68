/*
 * Reads a page's proof request out of a URL and answers it with an HMAC under a key derived from
 * the Agent's secret. RequestTargetQuery cuts out the query, ParsePageProofQuery checks it, and
 * AgentProofMessage derives the origin's key and passes it as hex text to AgentProofHex. Nothing
 * is kept between calls, and an unusable secret or a failed HMAC comes back as an empty string,
 * which callers must test for.
 */
#include "agent/page_proof.h"

#include "agent/hmac_sha256.h"

#include <array>
#include <vector>

namespace pylox {

namespace {

// The two labels keep key derivation and proofs apart, so one kind of result cannot stand in for
// the other. They are hashed byte for byte, newline included: a change makes the keys that pages
// keep worthless.
constexpr std::string_view KEY_LABEL = "solvanta-page-key\n";
constexpr std::string_view PROOF_LABEL = "solvanta-agent\n";
constexpr std::size_t KEY_BYTES = 32;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool AllHex(std::string_view text) {
  for (char c : text)
    if (HexDigit(c) < 0) return false;
  return true;
}

// The bytes of exactly 2 * KEY_BYTES hexadecimal digits; nothing otherwise.
std::optional<std::array<unsigned char, KEY_BYTES>> KeyBytes(std::string_view hex) {
  // The length test keeps 2 * i + 1 inside the text, and AllHex, which passes an empty text, rules
  // out HexDigit's -1. The pair "a5" gives 10 * 16 + 5 = 165.
  if (hex.size() != 2 * KEY_BYTES || !AllHex(hex)) return std::nullopt;
  std::array<unsigned char, KEY_BYTES> bytes{};
  for (std::size_t i = 0; i < KEY_BYTES; ++i)
    bytes[i] = static_cast<unsigned char>(HexDigit(hex[2 * i]) * 16 + HexDigit(hex[2 * i + 1]));
  return bytes;
}

std::string Hex(const unsigned char* bytes, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0x0F];
  }
  return text;
}

std::string HmacHex(const std::array<unsigned char, KEY_BYTES>& key, std::string_view label,
                    std::string_view message) {
  std::string data;
  data.reserve(label.size() + message.size());
  data.append(label).append(message);
  std::array<unsigned char, HMAC_SHA256_BYTES> out{};
  if (!HmacSha256(key.data(), key.size(), data, out)) return {};
  std::string text = Hex(out.data(), out.size());
  // These bytes can be a page's key, so the raw copy is wiped; the returned text is the caller's
  // to wipe.
  WipeSecret(out.data(), out.size());
  return text;
}

} // namespace

// "/a?nonce=1#x" gives "nonce=1". The result is a view into target and must not outlive it.
std::string_view RequestTargetQuery(std::string_view target) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  std::string_view query = target.substr(mark + 1);
  const std::size_t fragment = query.find('#');
  if (fragment != std::string_view::npos) query = query.substr(0, fragment);
  return query;
}

// A query without either item is Valid with no Request, so callers must look at both. Values are
// compared as sent, without percent-decoding.
TPageProofQuery ParsePageProofQuery(std::string_view query) {
  TPageProofQuery result;
  std::optional<std::string_view> nonce;
  std::optional<std::string_view> key;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    std::optional<std::string_view>* slot = name == "nonce" ? &nonce : name == "key" ? &key : nullptr;
    if (slot == nullptr) continue;
    if (slot->has_value()) result.Valid = false; // twice: which one would count?
    *slot = value;
  }
  // Tested after the loop, so that key may come before nonce. "key=1" alone, and "key" with no
  // value, are invalid.
  if (key && (*key != "1" || !nonce)) result.Valid = false;
  if (nonce && (nonce->size() != PAGE_NONCE_DIGITS || !AllHex(*nonce))) result.Valid = false;
  if (!result.Valid) return result;
  if (nonce) result.Request = TPageProofRequest{std::string(*nonce), key.has_value()};
  return result;
}

std::string PageKeyHex(std::string_view secretHex, std::string_view origin) {
  std::optional<std::array<unsigned char, KEY_BYTES>> secret = KeyBytes(secretHex);
  if (!secret) return {};
  std::string key = HmacHex(*secret, KEY_LABEL, origin);
  WipeSecret(secret->data(), secret->size());
  return key;
}

std::string AgentProofHex(std::string_view keyHex, std::string_view nonce, int port) {
  std::optional<std::array<unsigned char, KEY_BYTES>> key = KeyBytes(keyHex);
  if (!key) return {};
  // The nonce goes in as sent: upper-case and lower-case digits are both accepted but give
  // different proofs.
  std::string message(nonce);
  message += '\n';
  message += std::to_string(port);
  std::string proof = HmacHex(*key, PROOF_LABEL, message);
  WipeSecret(key->data(), key->size());
  return proof;
}

std::string AgentProofMessage(std::string_view secretHex, std::string_view origin,
                              const TPageProofRequest& request, int port) {
  std::string key = PageKeyHex(secretHex, origin);
  if (key.empty()) return {};
  const std::string proof = AgentProofHex(key, request.Nonce, port);
  if (proof.empty()) return {};
  // Only hexadecimal digits go between the quotes: nothing to escape.
  std::string text = "{\"type\":\"agent\",\"proof\":\"" + proof + "\"";
  if (request.WantsKey) text += ",\"key\":\"" + key + "\"";
  text += "}";
  WipeSecret(key.data(), key.size());
  return text;
}

} // namespace pylox
