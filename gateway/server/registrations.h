// What the gateway keeps of the "/register" requests: which program (origin "server": an Agent,
// "client": an application's side) of which session listens at which loopback port, and when it
// said so last. Only well-formed requests are kept, and only so many of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace gateway {

constexpr std::size_t MAX_SESSION_ID_CHARS = 64;
constexpr std::size_t MAX_REGISTRATIONS = 256;

// Letters, digits, "-", "_" and "." only, 1 to MAX_SESSION_ID_CHARS of them: a session id goes
// into page addresses, the status page and the log, so it carries nothing that needs escaping.
bool IsValidSessionId(std::string_view sessionId);

struct TRegistration {
  std::string Origin; // "server" or "client"
  std::string SessionId;
  int Port = 0; // the address is always 127.0.0.1:<Port>
  std::chrono::system_clock::time_point When;
};

class TRegistrations {
public:
  explicit TRegistrations(std::size_t limit = MAX_REGISTRATIONS) : FLimit(limit) {}

  // Takes one request's values as sent; returns an empty text when they were kept, else what is
  // wrong with them. The same origin, session and address again only moves the time; beyond the
  // limit the registration heard from least recently is forgotten.
  std::string Register(std::string_view origin, std::string_view sessionId,
                       std::string_view address, std::chrono::system_clock::time_point when);

  // The port of the Agent ("server") registered last for the session; 0 when there is none.
  int AgentPort(std::string_view sessionId) const;

  // Oldest first.
  const std::deque<TRegistration>& All() const { return FItems; }

private:
  std::size_t FLimit;
  std::deque<TRegistration> FItems;
};

} // namespace gateway
