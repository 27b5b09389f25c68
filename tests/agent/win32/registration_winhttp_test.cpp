// The registration request on WinHTTP, against a small HTTP listener of the test's own on a
// loopback port: what goes out (method, target, headers, body), what comes back (status, body),
// and the failures that must raise (nobody listening, a listener that never answers, TLS asked
// of a listener that speaks none). A call that did not end in its time would hang the test.
#include "agent/registration_request.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using pylox::THttpRequest;
using pylox::THttpResponse;

struct TWinsock {
  TWinsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~TWinsock() { WSACleanup(); }
};

// Answers each request with a fixed status and body, or not at all (answer false), and keeps
// what it received.
class THttpListener {
public:
  THttpListener(int status, std::string body, bool answer = true)
      : FStatus(status), FBody(std::move(body)), FAnswer(answer) {
    FSocket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(FSocket, 8);
    int size = sizeof address;
    ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size);
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~THttpListener() {
    FStop = true;
    ::closesocket(FSocket);
    FThread.join();
  }
  std::string Url(const char* scheme = "http", const char* target = "/register?x=1") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(FPort) + target;
  }
  std::vector<std::string> Received() {
    std::lock_guard lock(FLock);
    return FReceived;
  }

private:
  void Run() {
    while (!FStop) {
      const SOCKET client = ::accept(FSocket, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::string request;
      char buffer[4096];
      std::size_t headEnd = std::string::npos;
      std::size_t wanted = 0;
      for (;;) {
        const int got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
        if (headEnd == std::string::npos) {
          headEnd = request.find("\r\n\r\n");
          if (headEnd == std::string::npos) {
            if (request.size() > 65536) break;
            continue;
          }
          const std::size_t length = request.find("Content-Length: ");
          wanted = length != std::string::npos && length < headEnd
                       ? std::stoul(request.substr(length + 16))
                       : 0;
        }
        if (request.size() >= headEnd + 4 + wanted) break;
      }
      {
        std::lock_guard lock(FLock);
        FReceived.push_back(request);
      }
      if (FAnswer) {
        const std::string answer = "HTTP/1.1 " + std::to_string(FStatus) +
                                   " Whatever\r\nContent-Length: " + std::to_string(FBody.size()) +
                                   "\r\nConnection: close\r\n\r\n" + FBody;
        ::send(client, answer.data(), static_cast<int>(answer.size()), 0);
        ::shutdown(client, SD_SEND);
      } else {
        while (!FStop && ::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
      }
      ::closesocket(client);
    }
  }

  TWinsock FWinsock;
  int FStatus;
  std::string FBody;
  bool FAnswer;
  SOCKET FSocket = INVALID_SOCKET;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::vector<std::string> FReceived;
  std::thread FThread;
};

TEST(RegistrationWinHttp, SendsTheRequestAndReturnsStatusAndBody) {
  struct TCase {
    const char* Name;
    std::string Method;
    std::string Body;
    int Status;
  };
  const std::vector<TCase> cases = {
      {"a GET answered", "GET", "", 200},
      {"a POST with a body", "POST", "origin=server&address=127.0.0.1:6588", 201},
      {"an error status is an answer, not a failure", "GET", "", 500},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THttpListener listener(c.Status, "answer of " + std::to_string(c.Status));
    THttpRequest request;
    request.Method = c.Method;
    request.Url = listener.Url();
    request.Headers = {{"Cache-Control", "no-cache"}, {"X-Solvanta", "k"}};
    request.Body = c.Body;
    const THttpResponse response = pylox::MakeRegistrationRequest()->Send(request);
    EXPECT_EQ(response.Status, c.Status);
    EXPECT_EQ(response.Body, "answer of " + std::to_string(c.Status));
    const std::vector<std::string> received = listener.Received();
    ASSERT_EQ(received.size(), 1u);
    const std::string& head = received[0];
    EXPECT_EQ(head.rfind(c.Method + " /register?x=1 HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Solvanta: k\r\n"), std::string::npos) << head;
    const std::size_t end = head.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(head.substr(end + 4), c.Body);
  }
}

TEST(RegistrationWinHttp, FailuresRaiseWithinTheTimeAllowed) {
  THttpListener silent(200, "", false); // takes the request, never answers
  THttpListener plain(200, "ok");       // speaks no TLS
  SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int size = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  const int unused = ntohs(address.sin_port);
  ::closesocket(probe); // nothing listens there now

  struct TCase {
    const char* Name;
    std::string Url;
    std::string Method;
  };
  const std::vector<TCase> cases = {
      {"nobody listening", "http://127.0.0.1:" + std::to_string(unused) + "/register", "GET"},
      {"never answered", silent.Url(), "GET"},
      {"TLS asked of a clear-text listener", plain.Url("HTTPS"), "GET"},
      {"another scheme", "ftp://127.0.0.1:" + std::to_string(unused) + "/", "GET"},
      {"another method", plain.Url(), "DELETE"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THttpRequest request;
    request.Url = c.Url;
    request.Method = c.Method;
    request.ConnectTimeoutMs = 1000;
    request.TimeoutMs = 1500;
    EXPECT_ANY_THROW(pylox::MakeRegistrationRequest()->Send(request));
  }
  // Nothing went to the clear-text listener as a request: what came was a TLS handshake.
  for (const std::string& received : plain.Received())
    EXPECT_EQ(received.find("HTTP/1.1"), std::string::npos) << received;
}

} // namespace
