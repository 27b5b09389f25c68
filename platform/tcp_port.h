// Asking whether a TCP port can be listened on, by binding a socket of our own to it.
#pragma once

#include <cstdint>

namespace platform {

enum class TPortBindResult {
  Bound, // the port was free; the probe now holds it until it is closed
  Taken, // in use or reserved (address in use, access denied): try another one
  Failed // any other failure: no point in trying further ports
};

// One IPv4 stream socket. It is bound with address reuse, as the WebSocket server's own socket
// is, so a port whose last connection lingers in TIME_WAIT counts as free.
class TPortProbe {
public:
  TPortProbe();
  ~TPortProbe();
  TPortProbe(const TPortProbe&) = delete;
  TPortProbe& operator=(const TPortProbe&) = delete;

  bool Valid() const { return FSocket >= 0; }
  // Binds to 127.0.0.1 (localOnly) or to any address.
  TPortBindResult Bind(int port, bool localOnly);

private:
  // A descriptor here, a SOCKET (pointer-sized) on Windows; -1 when there is none.
  std::intptr_t FSocket = -1;
};

} // namespace platform
