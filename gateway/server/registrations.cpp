/*
 * Validates registrations and keeps them in one deque, ordered by when Register last took them.
 * Register checks all three values before it touches the deque, then puts the entry at the back
 * and trims the front; AgentPort searches from the back, so the newest match wins.
 */
#include "gateway/server/registrations.h"

#include <algorithm>

namespace gateway {

namespace {

constexpr std::string_view LOOPBACK_PREFIX = "127.0.0.1:";

// "127.0.0.1:<port>" with a port 1..65535 in plain decimal digits; 0 when the text is anything
// else. Another host is refused: the page may only ever be sent to the user's own machine.
int LoopbackPort(std::string_view address) {
  // substr shortens to what is there, so an address shorter than the prefix simply compares
  // unequal.
  if (address.substr(0, LOOPBACK_PREFIX.size()) != LOOPBACK_PREFIX) return 0;
  const std::string_view digits = address.substr(LOOPBACK_PREFIX.size());
  // Five digits keep the sum at 99999 or less, well within an int, before the range check.
  // Refusing a leading zero rules out port 0 and gives each port one spelling.
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return 0;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

} // namespace

bool IsValidSessionId(std::string_view sessionId) {
  if (sessionId.empty() || sessionId.size() > MAX_SESSION_ID_CHARS) return false;
  return std::all_of(sessionId.begin(), sessionId.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::string TRegistrations::Register(std::string_view origin, std::string_view sessionId,
                                     std::string_view address,
                                     std::chrono::system_clock::time_point when) {
  if (origin != "server" && origin != "client") return "origin must be server or client";
  if (!IsValidSessionId(sessionId))
    return "sessionid must be 1 to 64 letters, digits, '-', '_' or '.'";
  const int port = LoopbackPort(address);
  if (port == 0) return "address must be 127.0.0.1:<port> with a port from 1 to 65535";

  // The port is part of the match: the same session on another port becomes a second entry beside
  // the old one.
  const auto same = std::find_if(FItems.begin(), FItems.end(), [&](const TRegistration& item) {
    return item.Origin == origin && item.SessionId == sessionId && item.Port == port;
  });
  if (same != FItems.end()) FItems.erase(same);
  FItems.push_back({std::string(origin), std::string(sessionId), port, when});
  // A repeated entry was erased before being added again, so only a new one can exceed the limit
  // and push out the front.
  while (FItems.size() > FLimit)
    FItems.pop_front();
  return {};
}

int TRegistrations::AgentPort(std::string_view sessionId) const {
  for (auto item = FItems.rbegin(); item != FItems.rend(); ++item)
    if (item->Origin == "server" && item->SessionId == sessionId) return item->Port;
  return 0;
}

} // namespace gateway
