// The owners of TCP sockets on loopback as the IP helper's table tells them on Windows (and under
// wine): our own connections are ours, a row that names no process is never taken for another
// user's (nor for ours), and a client that sends its first bytes a moment after connecting is
// still known as ours (wine names a socket's process only once the client has used it).
// Another user's process cannot be made under wine: the refusal of one is tested on Linux.
#include "platform/socket_owner.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using platform::TSocketOwner;
using platform::TSocketUser;
using platform::TTcpEndpoint;

class TSocket {
public:
  TSocket() : FSocket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {}
  explicit TSocket(SOCKET s) : FSocket(s) {}
  ~TSocket() {
    if (FSocket != INVALID_SOCKET) ::closesocket(FSocket);
  }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  SOCKET Handle() const { return FSocket; }

  bool Listen() {
    sockaddr_in a = Loopback(0);
    return ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           ::listen(FSocket, 4) == 0;
  }
  bool Connect(std::uint16_t port) {
    sockaddr_in a = Loopback(port);
    return ::connect(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool SendByte() { return ::send(FSocket, "x", 1, 0) == 1; }
  TTcpEndpoint Local() const { return Endpoint(::getsockname); }
  TTcpEndpoint Peer() const { return Endpoint(::getpeername); }

private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  TTcpEndpoint Endpoint(int (WSAAPI *name)(SOCKET, sockaddr*, int*)) const {
    sockaddr_in a{};
    int size = sizeof a;
    name(FSocket, reinterpret_cast<sockaddr*>(&a), &size);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return {text, ntohs(a.sin_port)};
  }
  SOCKET FSocket;
};

class SocketOwner : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void SetUp() override {
    ASSERT_TRUE(FListener.Listen());
    FPort = FListener.Local().Port;
  }
  // A connection of this process to the listener; the accepted end.
  SOCKET Accept(TSocket& client) {
    EXPECT_TRUE(client.Connect(FPort));
    return ::accept(FListener.Handle(), nullptr, nullptr);
  }

  TSocket FListener;
  std::uint16_t FPort = 0;
};

TEST_F(SocketOwner, OurConnectionIsOursOnceTheClientHasSent) {
  TSocket client;
  TSocket accepted(Accept(client));
  ASSERT_NE(accepted.Handle(), INVALID_SOCKET);

  // Nothing sent yet: wine may not name the client's process; then it is not known, and above
  // all not another user's (the Agent tells such a user's pages it holds the port).
  const TSocketOwner silent = platform::LoopbackPeerOwner(accepted.Local(), accepted.Peer());
  EXPECT_NE(silent.User, TSocketUser::OtherUser) << silent.Description;

  ASSERT_TRUE(client.SendByte());
  const TSocketOwner owner = platform::LoopbackPeerOwner(accepted.Local(), accepted.Peer());
  EXPECT_EQ(owner.User, TSocketUser::ThisUser) << owner.Description;
  EXPECT_EQ(owner.Description, "process " + std::to_string(::GetCurrentProcessId()));

  // Our listener: ours, or not known where the table names no process for listeners (wine);
  // never another user's.
  const TSocketOwner listener = platform::LoopbackListenerOwner(FPort);
  EXPECT_NE(listener.User, TSocketUser::OtherUser) << listener.Description;

  // No such connection, no loopback, no address: nobody can be named.
  EXPECT_EQ(platform::LoopbackPeerOwner(accepted.Local(), {"127.0.0.1", 1}).User,
            TSocketUser::Unknown);
  EXPECT_EQ(platform::LoopbackPeerOwner({"127.0.0.1", 1}, {"10.0.0.1", 2}).User,
            TSocketUser::Unknown);
  EXPECT_EQ(platform::LoopbackPeerOwner({"127.0.0.1", 1}, {"::1", 2}).User, TSocketUser::Unknown);
  EXPECT_EQ(platform::LoopbackPeerOwner({"localhost", 1}, {"127.0.0.1", 2}).User,
            TSocketUser::Unknown);
}

// A server asks as soon as it has accepted, while the client is still about to send its request:
// the answer must name the client's process all the same.
TEST_F(SocketOwner, AClientThatSendsAMomentAfterConnectingIsOurs) {
  for (const int delayMs : {0, 20, 60}) {
    TSocket client;
    TSocket accepted(Accept(client));
    ASSERT_NE(accepted.Handle(), INVALID_SOCKET);
    std::thread sender([&client, delayMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      client.SendByte();
    });
    const TSocketOwner owner = platform::LoopbackPeerOwner(accepted.Local(), accepted.Peer());
    sender.join();
    EXPECT_EQ(owner.User, TSocketUser::ThisUser) << "sent after " << delayMs << " ms: "
                                                 << owner.Description;
  }
}

TEST_F(SocketOwner, NothingListeningIsNotKnown) {
  std::uint16_t port = 0;
  {
    TSocket gone;
    ASSERT_TRUE(gone.Listen());
    port = gone.Local().Port;
  }
  EXPECT_EQ(platform::LoopbackListenerOwner(port).User, TSocketUser::Unknown);
}

} // namespace
