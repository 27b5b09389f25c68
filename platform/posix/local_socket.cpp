/*
 * Carries a one-way byte stream between processes of one user over a Unix socket. Client and
 * server turn the same short name into the same path, provided their environment agrees on the
 * folder. The server must be listening before a client connects; it then serves one peer at a
 * time, accepted lazily inside Receive. Failures on the client side come back as false, while
 * Listen throws.
 */
#include "platform/local_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace platform {

namespace {

// A folder of this user's only: the runtime directory, or /tmp/solvanta-<uid> made 0700. A
// folder of that name that belongs to someone else is not used.
std::string UserSocketFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  folder += "/solvanta-" + std::to_string(::geteuid());
  ::mkdir(folder.c_str(), 0700);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link under this name fails the directory test.
  // This check also covers the ignored mkdir result: a folder that already exists is accepted if
  // it passes.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0077) != 0) {
    return {};
  }
  return folder;
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // An empty path is how LocalSocketPath reports failure. The size must stay below the array's so
  // that one zero byte from the memset ends the string.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

} // namespace

// The kernel records these credentials itself, so the peer has no say in them.
bool LocalPeerIsSameUser(TLocalHandle fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

std::string LocalSocketPath(const std::string& name) {
  // The name must stay a single entry directly inside the folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return {};
  }
  std::string folder = UserSocketFolder();
  return folder.empty() ? std::string() : folder + "/" + name;
}

TLocalSocketClient::~TLocalSocketClient() {
  Close();
}

bool TLocalSocketClient::Connect(const std::string& name) {
  Close();
  sockaddr_un address;
  if (!FillAddress(LocalSocketPath(name), address)) return false;
  // Non-blocking, so connect fails at once instead of waiting when the server's backlog is full.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      !LocalPeerIsSameUser(fd)) {
    ::close(fd);
    return false;
  }
  FHandle = fd;
  return true;
}

bool TLocalSocketClient::Send(const void* data, std::size_t size) {
  if (FHandle < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the process.
    ssize_t n = ::send(FHandle, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A peer that cannot keep up loses the connection rather than stalling the program; a
      // partly sent entry cannot be completed later without mixing it with the next one.
      Close();
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void TLocalSocketClient::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

TLocalSocketServer::~TLocalSocketServer() {
  Close();
}

void TLocalSocketServer::Listen(const std::string& name) {
  Close();
  std::string path = LocalSocketPath(name);
  sockaddr_un address;
  if (!FillAddress(path, address)) throw std::runtime_error("Invalid local socket name " + name);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("Cannot create a local socket");
  ::unlink(path.c_str());
  // bind fails if the path exists, hence the unlink just before it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
    // Saved first because close may overwrite errno.
    int error = errno;
    ::close(fd);
    throw std::runtime_error("Cannot listen on " + path + ": " + std::strerror(error));
  }
  FListen = fd;
  FPath = path;
}

// Returns true only when bytes were appended to out, at most 4096 per call and without regard to
// where an entry ends. The timeout applies to each poll separately: with 100 ms, a call that also
// accepts a peer can take nearly 200 ms.
bool TLocalSocketServer::Receive(std::string& out, int timeoutMs) {
  if (FListen < 0) return false;
  if (FPeer < 0) {
    pollfd p{FListen, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    FPeer = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (FPeer < 0) return false;
  }
  pollfd p{FPeer, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  char buffer[4096];
  ssize_t n = ::recv(FPeer, buffer, sizeof(buffer), 0);
  // Zero means the peer closed its end. Dropping it lets the next call accept another client.
  if (n <= 0) {
    ::close(FPeer);
    FPeer = -1;
    return false;
  }
  out.append(buffer, static_cast<size_t>(n));
  return true;
}

void TLocalSocketServer::Close() {
  if (FPeer >= 0) ::close(FPeer);
  if (FListen >= 0) {
    ::close(FListen);
    ::unlink(FPath.c_str());
  }
  FPeer = FListen = -1;
}

} // namespace platform
