// The two readings of the kernel's TCP socket table behind platform/socket_owner.h: netlink
// (NETLINK_SOCK_DIAG, one exact lookup or one dump) and the text tables /proc/net/tcp and
// /proc/net/tcp6, read where the kernel has no inet_diag for us. Internal to the posix backend;
// the tests compare the two.
#pragma once

#include "platform/socket_owner.h"

#include <optional>

namespace platform::posix {

// Nothing when netlink cannot answer (no inet_diag in this kernel); else the answer.
std::optional<TSocketOwner> DiagPeerOwner(const TTcpEndpoint& local, const TTcpEndpoint& peer);
std::optional<TSocketOwner> DiagListenerOwner(std::uint16_t port);

TSocketOwner ProcPeerOwner(const TTcpEndpoint& local, const TTcpEndpoint& peer);
TSocketOwner ProcListenerOwner(std::uint16_t port);

} // namespace platform::posix
