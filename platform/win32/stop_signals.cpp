// Console control events (Ctrl+C, Ctrl+Break, the console closing) arrive on a thread the system
// starts for them. The handler writes one byte into a loopback socket pair; the read end is a
// socket, which an event loop (QSocketNotifier) can watch like a descriptor elsewhere.
#include "platform/stop_signals.h"

#include "platform/win32/winsock.h"

#include <cstring>
#include <mutex>

namespace platform {

namespace {

SOCKET GReadEnd = INVALID_SOCKET;
SOCKET GWriteEnd = INVALID_SOCKET;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT: {
    const char byte = 1;
    ::send(GWriteEnd, &byte, 1, 0);
    return TRUE;
  }
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT: {
    const char byte = 1;
    ::send(GWriteEnd, &byte, 1, 0);
    // The system ends the process when this returns; waiting here gives the event loop its
    // orderly stop, within the few seconds the system grants before it ends the process anyway.
    ::Sleep(5000);
    return TRUE;
  }
  default:
    return FALSE;
  }
}

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// A connected pair on 127.0.0.1. The accepted end is checked to be our own connecting socket, so
// that another local process racing for the port cannot take its place.
bool MakeSocketPair() {
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int length = sizeof(address);
  SOCKET writer = INVALID_SOCKET;
  SOCKET reader = INVALID_SOCKET;
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            ::listen(listener, 1) == 0;
  if (ok) {
    writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ok = writer != INVALID_SOCKET &&
         ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  if (ok) {
    sockaddr_in peer{};
    int peerLength = sizeof(peer);
    reader = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    sockaddr_in own{};
    int ownLength = sizeof(own);
    ok = reader != INVALID_SOCKET &&
         ::getsockname(writer, reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 &&
         SameAddress(own, peer);
  }
  ::closesocket(listener);
  u_long nonBlocking = 1;
  if (ok) ok = ::ioctlsocket(reader, FIONBIO, &nonBlocking) == 0;
  if (!ok) {
    if (reader != INVALID_SOCKET) ::closesocket(reader);
    if (writer != INVALID_SOCKET) ::closesocket(writer);
    return false;
  }
  GReadEnd = reader;
  GWriteEnd = writer;
  return true;
}

bool Install() {
  return win32::StartWinsock() && MakeSocketPair() && ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

} // namespace

int StopRequestDescriptor() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] { installed = Install(); });
  // Socket handles are kernel handles, which fit in 32 bits even in a 64-bit process.
  return installed ? static_cast<int>(GReadEnd) : -1;
}

void AcknowledgeStopRequest() {
  if (GReadEnd == INVALID_SOCKET) return;
  char buffer[64];
  while (::recv(GReadEnd, buffer, sizeof(buffer), 0) > 0) {
  }
}

} // namespace platform
