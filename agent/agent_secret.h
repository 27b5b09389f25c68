// The secret by which a program (a connection without a web page behind it) shows the Agent that
// it runs for the Agent's user: 256 random bits written as 64 hexadecimal digits, made at the
// Agent's first start in a file only the user may read, beside "LocalServer.ini". A program that
// may read that file is the user's own; it presents the secret in its WebSocket handshake as
// "Authorization: Bearer <secret>". The secret is never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pylox {

inline constexpr const char* AGENT_SECRET_FILE = "Agent.secret";
inline constexpr std::size_t AGENT_SECRET_BYTES = 32;

// <the user's configuration folder>/Solvanta/Agent.secret; makes the folder (raises when it
// cannot).
std::string AgentSecretFileName();

// The secret kept at path, made there first when no file has the name. Raises with the reason
// when the file is not a private file of this user, does not hold a secret, or cannot be made.
std::string LoadOrCreateAgentSecret(const std::string& path);

// Whether presented equals expected, in a time that depends on neither the position of the first
// difference nor the presented length. An empty expected secret matches nothing.
bool SameSecret(std::string_view expected, std::string_view presented);

// The token of an Authorization header value of the scheme "Bearer" (the scheme in any letter
// case); nothing for any other value.
std::optional<std::string> BearerToken(std::string_view authorization);

} // namespace pylox
