// The gateway's status page: the registered instances and the live sessions, as one HTML
// document. Everything taken from outside is escaped; no secret is ever on it.
#pragma once

#include "gateway/server/registrations.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

// What one session's pair looks like at the moment: which links are up and what has passed.
struct TSessionStatus {
  std::string SessionId;
  bool ConnectorLinked = false;
  bool PageLinked = false;
  // The page says it is linked to an Agent that proved itself: a page can be linked here while
  // no Agent is running on the user's machine, and only the page knows.
  bool AgentLinked = false;
  std::uint64_t ToPagePackets = 0;
  std::uint64_t ToPageBytes = 0;
  std::uint64_t ToConnectorPackets = 0;
  std::uint64_t ToConnectorBytes = 0;
  std::uint64_t DroppedPackets = 0; // arrived while the other side was missing
};

// "&", "<", ">", '"' and "'" as character references; safe in text and in quoted attributes.
std::string HtmlEscape(std::string_view text);

// The full view, for the holder of the admin token.
std::string RenderStatusPage(const std::deque<TRegistration>& registrations,
                             const std::vector<TSessionStatus>& sessions);

// The view for anyone: counts, and each live session by a label that does not name it (the first
// characters of its id and "…"), so the page lets no one find a session to aim at.
std::string RenderStatusSummary(const std::deque<TRegistration>& registrations,
                                const std::vector<TSessionStatus>& sessions);

// The first 3 characters of a session id and "…".
std::string SessionLabel(std::string_view sessionId);

} // namespace gateway
