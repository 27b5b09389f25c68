// The kernel's socket table through NETLINK_SOCK_DIAG: one exact lookup for the far end of a
// connection, one dump of the listening sockets for a port. Where netlink is not available (a
// kernel without inet_diag) the same facts are read from /proc/net/tcp and /proc/net/tcp6.
#include "platform/socket_owner.h"

#include "platform/posix/socket_table.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace platform {

namespace {

// An address in network byte order. IPv4 fills only the first 4 bytes and the rest stay zero,
// which matters where all 16 are copied into a netlink request.
struct TAddress {
  int Family = AF_UNSPEC;
  unsigned char Bytes[16] = {};
};

std::optional<TAddress> ParseAddress(const std::string& text) {
  TAddress address;
  if (::inet_pton(AF_INET, text.c_str(), address.Bytes) == 1) {
    address.Family = AF_INET;
    return address;
  }
  if (::inet_pton(AF_INET6, text.c_str(), address.Bytes) == 1) {
    address.Family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

bool IsLoopback(const TAddress& a) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (a.Family == AF_INET) return a.Bytes[0] == 127;
  if (std::memcmp(a.Bytes, mapped, 12) == 0) return a.Bytes[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.Bytes, one, 16) == 0;
}

// Whether a listener bound to this address takes the port from 127.0.0.1.
bool TakesLoopbackPort(int family, const unsigned char* bytes) {
  TAddress a;
  a.Family = family;
  std::memcpy(a.Bytes, bytes, family == AF_INET ? 4 : 16);
  if (IsLoopback(a)) return true;
  const unsigned char zero[16] = {};
  return std::memcmp(bytes, zero, family == AF_INET ? 4 : 16) == 0;
}

// Compares with the effective uid of this process. The uid is also given as text, whichever user
// it is.
TSocketOwner OwnerOf(unsigned uid) {
  return {uid == ::geteuid() ? TSocketUser::ThisUser : TSocketUser::OtherUser,
          "uid " + std::to_string(uid)};
}

// The answer when no owner can be named; the text says why.
TSocketOwner NotKnown(std::string why) {
  return {TSocketUser::Unknown, std::move(why)};
}

// Owns one netlink socket for the length of a lookup. Valid must be checked before Ask, because
// the constructor does not report a failed socket call in any other way.
class TNetlink {
public:
  TNetlink() : FFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~TNetlink() {
    if (FFd >= 0) ::close(FFd);
  }
  TNetlink(const TNetlink&) = delete;
  TNetlink& operator=(const TNetlink&) = delete;
  bool Valid() const { return FFd >= 0; }

  // Sends the request and hands every inet_diag_msg of the answer to each. Returns 0 when the
  // answer was read whole, else the errno the kernel (or the socket) gave.
  int Ask(const inet_diag_req_v2& request, bool dump,
          const std::function<void(const inet_diag_msg&)>& each) {
    // Header and request lie in one struct so that they go out as one message, whose nlmsg_len
    // covers both.
    struct {
      nlmsghdr Header;
      inet_diag_req_v2 Request;
    } message{};
    message.Header.nlmsg_len = sizeof(message);
    message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.Header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.Header.nlmsg_seq = 1;
    message.Request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(FFd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) < 0)
      return errno;
    // Aligned because the bytes are read in place as nlmsghdr.
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(FFd, buffer, sizeof(buffer), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // The messages of one datagram, each aligned; the kernel's macros for this mix signed and
      // unsigned lengths.
      const auto total = static_cast<std::size_t>(n);
      for (std::size_t at = 0; total - at >= sizeof(nlmsghdr);) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
        // A length shorter than the header, such as 0, would keep the loop from moving on, and one
        // beyond the datagram would read past the received bytes.
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - at) break;
        const char* payload = reinterpret_cast<const char*>(h) + NLMSG_HDRLEN;
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
          const auto* error = reinterpret_cast<const nlmsgerr*>(payload);
          // The kernel sends the errno negated: -2 is returned as 2, ENOENT. Zero is a plain
          // acknowledgement.
          return error->error == 0 ? 0 : -error->error;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
          each(*reinterpret_cast<const inet_diag_msg*>(payload));
        at += NLMSG_ALIGN(h->nlmsg_len);
      }
      // A single lookup is answered in one datagram with no NLMSG_DONE after it, so another recv
      // would wait for nothing. A dump may span several datagrams and goes on until NLMSG_DONE or
      // an error.
      if (!dump) return 0;
    }
  }

private:
  int FFd;
};

// --- /proc/net/tcp, where netlink cannot be used -------------------------------------------------

constexpr int STATE_TIME_WAIT = 6;
// The state column is hexadecimal: 0A is read as 10, a listener, and 06 as 6, TIME_WAIT.
constexpr int STATE_LISTEN = 10;

// The kernel prints each 32-bit word of an address as a host-order number.
std::string ProcHex(int family, const unsigned char* bytes) {
  std::string text;
  for (int word = 0; word < (family == AF_INET ? 1 : 4); ++word) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes + 4 * word, 4);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", value);
    text += hex;
  }
  return text;
}

// One line of the table. The addresses stay in the kernel's hexadecimal form, to be compared with
// the text from ProcHex; ports and state are already converted to numbers.
struct TProcRow {
  std::string LocalAddress;
  unsigned LocalPort = 0;
  std::string RemoteAddress;
  unsigned RemotePort = 0;
  int State = 0;
  unsigned Uid = 0;
};

// A table that cannot be opened gives no rows, so callers see it as an empty one.
std::vector<TProcRow> ProcRows(int family) {
  std::vector<TProcRow> rows;
  std::ifstream file(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string line;
  std::getline(file, line); // the column titles
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    TProcRow row;
    // The uid is the eighth column. The columns before it that are not needed are read only to get
    // past them, and a line too short to reach it is skipped.
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> row.Uid))
      continue;
    const std::size_t l = local.find(':'), r = remote.find(':');
    if (l == std::string::npos || r == std::string::npos) continue;
    row.LocalAddress = local.substr(0, l);
    // The port is hexadecimal too: "0100007F:1F90" gives port 8080.
    row.LocalPort = static_cast<unsigned>(std::stoul(local.substr(l + 1), nullptr, 16));
    row.RemoteAddress = remote.substr(0, r);
    row.RemotePort = static_cast<unsigned>(std::stoul(remote.substr(r + 1), nullptr, 16));
    row.State = static_cast<int>(std::stoul(state, nullptr, 16));
    rows.push_back(row);
  }
  return rows;
}

// Looks for the peer's own socket, whose row has the ends swapped. If we are at port 8080 and the
// peer at 50000, the row wanted has local port 50000 and remote port 8080; our own row would name
// our uid instead.
TSocketOwner ProcPeerOwnerOf(const TAddress& local, std::uint16_t localPort, const TAddress& peer,
                             std::uint16_t peerPort) {
  const std::string peerHex = ProcHex(peer.Family, peer.Bytes);
  const std::string localHex = ProcHex(local.Family, local.Bytes);
  for (const TProcRow& row : ProcRows(peer.Family)) {
    if (row.LocalPort != peerPort || row.RemotePort != localPort || row.LocalAddress != peerHex ||
        row.RemoteAddress != localHex)
      continue;
    // A row in TIME_WAIT no longer belongs to a process, so its uid must not be taken for the
    // owner.
    if (row.State == STATE_TIME_WAIT) return NotKnown("the connection is already closed");
    return OwnerOf(row.Uid);
  }
  return NotKnown("no such connection in the kernel's socket table");
}

// The endpoints as two loopback addresses of one family, or why they are not.
std::optional<std::pair<TAddress, TAddress>>
LoopbackPair(const TTcpEndpoint& local, const TTcpEndpoint& peer, std::string& why) {
  const std::optional<TAddress> ours = ParseAddress(local.Address);
  const std::optional<TAddress> theirs = ParseAddress(peer.Address);
  // Each return without a pair sets why first, as the callers pass that text on. A plain IPv4
  // address and a mapped one count as different kinds here.
  if (!ours || !theirs || ours->Family != theirs->Family) {
    why = "not a TCP connection between two addresses of one kind";
    return std::nullopt;
  }
  if (!IsLoopback(*theirs)) {
    why = "not a loopback connection";
    return std::nullopt;
  }
  return std::make_pair(*ours, *theirs);
}

} // namespace

namespace posix {

TSocketOwner ProcPeerOwner(const TTcpEndpoint& local, const TTcpEndpoint& peer) {
  std::string why;
  const auto pair = LoopbackPair(local, peer, why);
  if (!pair) return NotKnown(why);
  return ProcPeerOwnerOf(pair->first, local.Port, pair->second, peer.Port);
}

// Goes through the IPv4 table before the IPv6 one; the first listener on the port that passes
// TakesLoopbackPort decides.
TSocketOwner ProcListenerOwner(std::uint16_t port) {
  for (int family : {AF_INET, AF_INET6}) {
    for (const TProcRow& row : ProcRows(family)) {
      if (row.State != STATE_LISTEN || row.LocalPort != port) continue;
      unsigned char bytes[16] = {};
      for (int word = 0; word < (family == AF_INET ? 1 : 4); ++word) {
        // Undoes ProcHex: every 8 digits become a number whose bytes in memory are the address
        // again, so on a little-endian machine "0100007F" turns back into 7F 00 00 01.
        const auto value = static_cast<std::uint32_t>(
            std::stoul(row.LocalAddress.substr(8 * word, 8), nullptr, 16));
        std::memcpy(bytes + 4 * word, &value, 4);
      }
      if (TakesLoopbackPort(family, bytes)) return OwnerOf(row.Uid);
    }
  }
  return NotKnown("nothing listens there");
}

// An empty result means that netlink could not answer and makes LoopbackPeerOwner try /proc. An
// Unknown owner is a real answer and ends the search, as for endpoints that LoopbackPair turns
// down.
std::optional<TSocketOwner> DiagPeerOwner(const TTcpEndpoint& local, const TTcpEndpoint& peer) {
  std::string why;
  const auto pair = LoopbackPair(local, peer, why);
  if (!pair) return NotKnown(why);
  const auto& [ours, theirs] = *pair;
  TNetlink netlink;
  if (!netlink.Valid()) return std::nullopt;
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<__u8>(theirs.Family);
  request.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so that a connection in TIME_WAIT is matched as well and can be
  // reported as closed.
  request.idiag_states = ~0U;
  // The peer is the source, since it is the peer's socket that is looked up. Ports go in network
  // byte order, like the addresses.
  request.id.idiag_sport = htons(peer.Port);
  request.id.idiag_dport = htons(local.Port);
  std::memcpy(request.id.idiag_src, theirs.Bytes, sizeof(request.id.idiag_src));
  std::memcpy(request.id.idiag_dst, ours.Bytes, sizeof(request.id.idiag_dst));
  // No cookie is known beforehand; this value tells the kernel not to compare it.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<TSocketOwner> found;
  const int error = netlink.Ask(request, false, [&](const inet_diag_msg& m) {
    // A connection in TIME_WAIT has no owner any more (the kernel reports uid 0 for it).
    found = m.idiag_state == TCP_TIME_WAIT ? NotKnown("the connection is already closed")
                                           : OwnerOf(m.idiag_uid);
  });
  if (found) return found;
  // ENOENT is the kernel's answer for a socket that does not exist, so it settles the question;
  // other errors leave it to /proc.
  if (error == 0 || error == ENOENT) return NotKnown("no such connection in the socket table");
  return std::nullopt;
}

std::optional<TSocketOwner> DiagListenerOwner(std::uint16_t port) {
  TNetlink netlink;
  if (!netlink.Valid()) return std::nullopt;
  for (int family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<__u8>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    // A mask with one bit per state: TCP_LISTEN is 10, so this is 1024 and the dump holds
    // listeners only.
    request.idiag_states = 1U << TCP_LISTEN;
    std::optional<TSocketOwner> found;
    const int error = netlink.Ask(request, true, [&](const inet_diag_msg& m) {
      // The dump covers listeners on other ports too, so port and address are checked here. The
      // first match is kept, but the rest of the answer is still read.
      if (!found && ntohs(m.id.idiag_sport) == port &&
          TakesLoopbackPort(family, reinterpret_cast<const unsigned char*>(m.id.idiag_src)))
        found = OwnerOf(m.idiag_uid);
    });
    if (found) return found;
    // An owner already found counts even if the dump then failed. Without one, an error in either
    // family gives up on netlink, since a listener may have been missed.
    if (error != 0) return std::nullopt;
  }
  return NotKnown("nothing listens there");
}

} // namespace posix

// Falls back to the text tables only when netlink gave no answer, not when its answer is Unknown.
TSocketOwner LoopbackPeerOwner(const TTcpEndpoint& local, const TTcpEndpoint& peer) {
  if (std::optional<TSocketOwner> owner = posix::DiagPeerOwner(local, peer)) return *owner;
  return posix::ProcPeerOwner(local, peer);
}

// The same order as for a peer: netlink first, /proc only if that yields nothing.
TSocketOwner LoopbackListenerOwner(std::uint16_t port) {
  if (std::optional<TSocketOwner> owner = posix::DiagListenerOwner(port)) return *owner;
  return posix::ProcListenerOwner(port);
}

} // namespace platform
