/*
 * Tests whether a TCP port can be had by binding an IPv4 socket to it, without listening. The
 * socket lives as long as the probe, so a bound port stays held until then.
 */
#include "platform/tcp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

TPortProbe::TPortProbe() {
  FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FSocket >= 0) {
    const int on = 1;
    ::setsockopt(FSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
}

TPortProbe::~TPortProbe() {
  if (FSocket >= 0) ::close(FSocket);
}

TPortBindResult TPortProbe::Bind(int port, bool localOnly) {
  if (FSocket < 0) return TPortBindResult::Failed;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(localOnly ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
    return TPortBindResult::Bound;
  // EACCES, as for a port reserved to privileged users, counts as taken too.
  return errno == EADDRINUSE || errno == EACCES ? TPortBindResult::Taken : TPortBindResult::Failed;
}

} // namespace platform
