// Clients that do not play by the rules, for the Agent's access tests: raw handshakes with chosen
// headers (and bytes after them), answered by an HTTP status or by nothing; connections made from
// a child process that runs as another user; a WebSocket link that sends hand-made frames of any
// size without holding them in memory. Linux only.
#pragma once

#include "agent_test_support.h"

#include <QByteArray>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace hostile {

inline std::string Request(int port, const std::string& headers) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         headers + "\r\n";
}

// Sends a handshake with these extra header lines (each ending in CRLF), and after it `after`;
// returns the answer's status line ("HTTP/1.1 101 Switching Protocols", "HTTP/1.1 403 Forbidden")
// or "" when the connection was closed without an answer. Keeps the event loop turning, so the
// server may run in this process.
inline std::string HandshakeStatus(int port, const std::string& headers,
                                   const std::string& after = {}) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  if (!agent_test::WaitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; },
                             5000))
    return "no connection";
  socket.write(QByteArray::fromStdString(Request(port, headers) + after));
  QByteArray answer;
  agent_test::WaitUntil(
      [&] {
        answer += socket.readAll();
        return answer.contains("\r\n\r\n") || socket.state() == QAbstractSocket::UnconnectedState;
      },
      15000);
  answer += socket.readAll();
  const qsizetype end = answer.indexOf("\r\n");
  return end < 0 ? answer.toStdString() : answer.left(end).toStdString();
}

inline bool IsRoot() {
  return ::geteuid() == 0;
}

// Runs body in a child process as uid and gid 65534 (nobody); the child's exit code is body's
// result, 10 when it could not become that user. Needs root.
inline pid_t ForkAsNobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 10;
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      try {
        rc = body();
      } catch (...) {
        rc = 99;
      }
    }
    ::_exit(rc);
  }
  return pid;
}

// Waits at most timeoutMs for the child, turning the event loop meanwhile; its exit code, or -1
// (it is killed when it overstays).
inline int JoinChild(pid_t pid, int timeoutMs = 20000) {
  int status = 0;
  const bool ended =
      agent_test::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A blocking TCP connection on loopback, for clients in another process than the server.
class TRawLink {
public:
  explicit TRawLink(int port) : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{15, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TRawLink() { ::close(FFd); }
  TRawLink(const TRawLink&) = delete;
  TRawLink& operator=(const TRawLink&) = delete;

  bool Connected() const { return FConnected; }

  bool Send(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::send(FFd, p, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Send(const std::string& text) { return Send(text.data(), text.size()); }

  // Reads until the end of an HTTP head; its status line, or "" when the peer closed first.
  std::string ReadStatus() {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(FFd, &c, 1, 0) == 1)
      head += c;
    return head.substr(0, head.find("\r\n"));
  }

  // Whether the peer ended the connection within the receive time-out; bytes it sent before
  // (a close frame) are read and dropped.
  bool ClosedByPeer() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // A frame header as a client sends it: masked, with a zero mask, so the payload goes as is.
  bool SendFrameHeader(int opcode, bool final, std::uint64_t length) {
    std::vector<unsigned char> h;
    h.push_back(static_cast<unsigned char>((final ? 0x80 : 0) | opcode));
    if (length < 126) {
      h.push_back(static_cast<unsigned char>(0x80 | length));
    } else if (length <= 0xFFFF) {
      h.push_back(0x80 | 126);
      h.push_back(static_cast<unsigned char>(length >> 8));
      h.push_back(static_cast<unsigned char>(length));
    } else {
      h.push_back(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8)
        h.push_back(static_cast<unsigned char>(length >> shift));
    }
    h.insert(h.end(), 4, 0); // the mask
    return Send(h.data(), h.size());
  }

  // Sends size zero bytes, a piece at a time; false as soon as the peer takes no more.
  bool SendZeros(std::uint64_t size) {
    static const std::vector<char> piece(1 << 20, 0);
    while (size > 0) {
      const std::size_t n = size < piece.size() ? static_cast<std::size_t>(size) : piece.size();
      if (!Send(piece.data(), n)) return false;
      size -= n;
    }
    return true;
  }

private:
  int FFd;
  bool FConnected = false;
};

} // namespace hostile
