/*
 * Makes, keeps and checks the secret that a local program presents. Loading reads the file and
 * accepts only well-formed content; when there is nothing to read, it creates the file from fresh
 * random bytes and then reads it again. For a connection, BearerToken cuts the presented token out
 * of the header value and SameSecret compares it with the kept one. No state is held here between
 * calls; the file is what Agents share.
 */
#include "agent/agent_secret.h"

#include "platform/private_file.h"
#include "sdk/local_server_ini.h"
#include "runtime/exceptions.h"
#include "runtime/log_cipher.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace pylox {

namespace {

constexpr std::size_t SECRET_DIGITS = 2 * AGENT_SECRET_BYTES;

// Lower case only, matching what NewSecret writes; the same digits in upper case are refused.
bool IsSecret(std::string_view text) {
  if (text.size() != SECRET_DIGITS) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// High half of each byte first, so 0xA7 becomes "a7".
std::string NewSecret() {
  unsigned char bytes[AGENT_SECRET_BYTES];
  tolvik::log_cipher::RandomBytes(bytes, sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += hex[b >> 4];
    text += hex[b & 0x0F];
  }
  tolvik::log_cipher::Wipe(bytes, sizeof bytes);
  return text;
}

std::string_view WithoutLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

} // namespace

std::string AgentSecretFileName() {
  return (std::filesystem::path(GetCfgfileName()).parent_path() /
          AGENT_SECRET_FILE)
      .string();
}

std::string LoadOrCreateAgentSecret(const std::string& path) {
  // Two Agents of the user (two command lines) may start together: the one that does not make
  // the file reads what the other one wrote, which may take it a moment to finish.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // 64 digits plus room for a line end of up to two characters, "\r\n".
    if (const std::optional<std::string> kept = platform::ReadSecretFile(path, SECRET_DIGITS + 2)) {
      const std::string_view text = WithoutLineEnd(*kept);
      if (IsSecret(text)) return std::string(text);
    } else if (platform::CreateSecretFile(path, NewSecret() + "\n")) {
      continue; // read back: what is used is what the file holds
    }
    // Reached when the content is not yet a whole secret or the file could not be made; ten rounds
    // wait about half a second before the throw.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw tolvik::Exception("The file " + path + " does not hold the Agent's secret");
}

bool SameSecret(std::string_view expected, std::string_view presented) {
  // Without this, two empty strings would compare as equal.
  if (expected.empty()) return false;
  // Every byte of expected is compared with something, whatever presented holds.
  unsigned difference = expected.size() == presented.size() ? 0U : 1U;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char theirs =
        i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0U;
    // Differences are gathered with OR and there is no early exit, so the loop's length follows
    // expected alone.
    difference |= static_cast<unsigned>(static_cast<unsigned char>(expected[i]) ^ theirs);
  }
  return difference == 0;
}

std::optional<std::string> BearerToken(std::string_view authorization) {
  constexpr std::string_view scheme = "bearer";
  while (!authorization.empty() && (authorization.front() == ' ' || authorization.front() == '\t'))
    authorization.remove_prefix(1);
  if (authorization.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return std::nullopt;
  }
  std::string_view token = authorization.substr(scheme.size());
  // A blank must follow the scheme: "Bearerabc" is refused. The size check above guarantees that
  // front() has a character.
  if (token.front() != ' ' && token.front() != '\t') return std::nullopt;
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
    token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
    token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

} // namespace pylox
