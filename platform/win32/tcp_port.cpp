#include "platform/tcp_port.h"

#include "platform/win32/winsock.h"

namespace platform {

// SO_REUSEADDR on Windows would let the probe bind a port another socket listens on, so it
// reports nothing. The probe asks for exclusive use instead: a port in use is refused, and one
// whose last connection lingers in TIME_WAIT is bindable there anyway.
TPortProbe::TPortProbe() {
  if (!win32::StartWinsock()) return;
  SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof(on));
  FSocket = static_cast<std::intptr_t>(s);
}

TPortProbe::~TPortProbe() {
  if (FSocket >= 0) ::closesocket(static_cast<SOCKET>(FSocket));
}

TPortBindResult TPortProbe::Bind(int port, bool localOnly) {
  if (FSocket < 0) return TPortBindResult::Failed;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = ::htonl(localOnly ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(static_cast<SOCKET>(FSocket), reinterpret_cast<const sockaddr*>(&address),
             sizeof(address)) == 0) {
    return TPortBindResult::Bound;
  }
  const int error = ::WSAGetLastError();
  return error == WSAEADDRINUSE || error == WSAEACCES ? TPortBindResult::Taken
                                                      : TPortBindResult::Failed;
}

} // namespace platform
