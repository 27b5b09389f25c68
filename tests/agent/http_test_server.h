// A small HTTP server on a loopback port, on a thread of its own (the registration request blocks
// the thread that sends it): it answers every request with one fixed status and keeps the request
// heads. A connection that starts with a TLS handshake is counted and closed.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace agent_test {

class THttpTestServer {
public:
  // delayMs: how long each answer is held back.
  explicit THttpTestServer(int status, int delayMs = 0) : FStatus(status), FDelayMs(delayMs) {
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(FListener, 16);
    socklen_t length = sizeof address;
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~THttpTestServer() {
    FStop = true;
    FThread.join();
    ::close(FListener);
  }

  int Port() const { return FPort; }
  std::string BaseUrl(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(FPort);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(FLock);
    return FRequests;
  }
  int TlsAttempts() const { return FTlsAttempts; }

private:
  void Run() {
    while (!FStop) {
      pollfd p{FListener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int connection = ::accept(FListener, nullptr, nullptr);
      if (connection < 0) continue;
      Serve(connection);
      ::close(connection);
    }
  }

  void Serve(int connection) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{connection, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<size_t>(n));
      if (static_cast<unsigned char>(head[0]) == 0x16) { // a TLS ClientHello
        ++FTlsAttempts;
        return;
      }
    }
    {
      std::lock_guard lock(FLock);
      FRequests.push_back(head.substr(0, head.find("\r\n\r\n")));
    }
    if (FDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(FDelayMs));
    const std::string reply = "HTTP/1.1 " + std::to_string(FStatus) +
                              " Status\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int FStatus;
  int FDelayMs;
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FTlsAttempts{0};
  std::mutex FLock;
  std::vector<std::string> FRequests;
  std::thread FThread;
};

} // namespace agent_test
