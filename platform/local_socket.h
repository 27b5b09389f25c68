// Local stream sockets between processes of the same user: the log output to a log viewer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// An open socket: a descriptor here, a pipe HANDLE (pointer-sized) on Windows; -1 for none.
#ifdef _WIN32
using TLocalHandle = std::intptr_t;
#else
using TLocalHandle = int;
#endif

// Where the socket named name lives: in the user's runtime directory, or in a folder of the user's
// own under the temporary directory; on Windows the named pipe \\.\pipe\name. Empty when name
// cannot name one.
std::string LocalSocketPath(const std::string& name);

// Whether the far end of the connected local socket handle runs as this process's user (false
// when that cannot be told). A listener in a private folder checks it too: a folder's mode can
// be loosened, the peer's credentials cannot be forged.
bool LocalPeerIsSameUser(TLocalHandle handle);

// The sending end. Connect and Send never wait for a slow or absent peer.
class TLocalSocketClient {
public:
  TLocalSocketClient() = default;
  ~TLocalSocketClient();
  TLocalSocketClient(const TLocalSocketClient&) = delete;
  TLocalSocketClient& operator=(const TLocalSocketClient&) = delete;

  // Connects to the socket named name; false when nothing listens there or when the listener
  // runs as another user.
  bool Connect(const std::string& name);
  bool Connected() const { return FHandle >= 0; }
  // Sends all bytes or, when the peer is gone or cannot take them now, closes the connection and
  // returns false.
  bool Send(const void* data, std::size_t size);
  void Close();

private:
  TLocalHandle FHandle = -1;
};

// The listening end (a log viewer). Accepts one peer at a time.
class TLocalSocketServer {
public:
  TLocalSocketServer() = default;
  ~TLocalSocketServer();
  TLocalSocketServer(const TLocalSocketServer&) = delete;
  TLocalSocketServer& operator=(const TLocalSocketServer&) = delete;

  // Creates the socket named name (replacing a stale one); throws std::runtime_error on failure.
  void Listen(const std::string& name);
  // Waits at most timeoutMs for a peer and for data from it; appends what arrived to out.
  // Returns false when nothing arrived in time.
  bool Receive(std::string& out, int timeoutMs);
  void Close();

private:
  TLocalHandle FListen = -1;
  TLocalHandle FPeer = -1;
  std::string FPath;
};

} // namespace platform
