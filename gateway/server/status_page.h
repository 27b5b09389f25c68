// The gateway's status page: the registered instances and the live sessions, as one HTML
// document. Everything taken from outside is escaped.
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
  std::uint64_t ToPagePackets = 0;
  std::uint64_t ToPageBytes = 0;
  std::uint64_t ToConnectorPackets = 0;
  std::uint64_t ToConnectorBytes = 0;
  std::uint64_t DroppedPackets = 0; // arrived while the other side was missing
};

// "&", "<", ">", '"' and "'" as character references; safe in text and in quoted attributes.
std::string HtmlEscape(std::string_view text);

std::string RenderStatusPage(const std::deque<TRegistration>& registrations,
                             const std::vector<TSessionStatus>& sessions);

} // namespace gateway
