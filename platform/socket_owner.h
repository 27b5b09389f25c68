// Who holds a TCP socket on this machine: the user of the process at the other end of a loopback
// connection, and the user of the process listening on a loopback port. The kernel's socket
// table answers both; a server asks it once per connection, before it reads a byte from it.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// One end of a TCP connection: an IPv4 or IPv6 address in text form ("127.0.0.1", "::1",
// "::ffff:127.0.0.1") and a port.
struct TTcpEndpoint {
  std::string Address;
  std::uint16_t Port = 0;
};

enum class TSocketUser {
  ThisUser,  // the socket belongs to a process of the user this process runs as
  OtherUser, // it belongs to another user
  Unknown    // no such socket, or the system would not tell
};

struct TSocketOwner {
  TSocketUser User = TSocketUser::Unknown;
  // Who it is, for a log line: "uid 1000" here, the user's SID on Windows; or why it is not
  // known.
  std::string Description;
};

// The owner of the socket whose local end is `peer` and whose remote end is `local`: the other
// end of a connection this process accepted on `local`. Only loopback connections can be told;
// anything else is Unknown. Where the system's table may not name the process of an open
// connection's peer yet (wine, until the client first sends), the table is read again for at
// most about a quarter of a second before the answer is Unknown.
TSocketOwner LoopbackPeerOwner(const TTcpEndpoint& local, const TTcpEndpoint& peer);

// The owner of a socket listening on `port` at an address that takes the port from 127.0.0.1
// (127.0.0.1 itself, 0.0.0.0, ::, ::1 or ::ffff:127.0.0.1). Unknown when nothing listens there.
TSocketOwner LoopbackListenerOwner(std::uint16_t port);

} // namespace platform
