// The owners of TCP sockets on loopback, as the kernel's socket table tells them: our own
// listener and connections, nothing at all, and (run as root) a listener and a connection of
// another user. Both readings of the table (netlink and /proc) must say the same.
#include "platform/posix/socket_table.h"
#include "platform/socket_owner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using platform::TSocketOwner;
using platform::TSocketUser;
using platform::TTcpEndpoint;

// Owns one IPv4 TCP descriptor and closes it on destruction; copying is deleted so that no two
// objects close the same one. If socket() or accept() failed, the descriptor is negative, nothing
// is closed, and Listen and Connect return false.
class TSocket {
public:
  TSocket() : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  explicit TSocket(int fd) : FFd(fd) {}
  ~TSocket() {
    if (FFd >= 0) ::close(FFd);
  }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;
  int Fd() const { return FFd; }

  bool Listen() {
    // Port 0 lets the kernel pick a free port, which Local() reads back afterwards. The backlog
    // lets a connection complete before accept is called, so one thread can connect to its own
    // listener and accept next.
    sockaddr_in a = Loopback(0);
    return ::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(FFd, 4) == 0;
  }
  bool Connect(std::uint16_t port) {
    sockaddr_in a = Loopback(port);
    return ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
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
  TTcpEndpoint Endpoint(int (*name)(int, sockaddr*, socklen_t*)) const {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    name(FFd, reinterpret_cast<sockaddr*>(&a), &size);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return {text, ntohs(a.sin_port)};
  }
  int FFd;
};

// What both readings say, after checking that they agree.
TSocketOwner PeerOwner(const TTcpEndpoint& local, const TTcpEndpoint& peer) {
  const TSocketOwner fromProc = platform::posix::ProcPeerOwner(local, peer);
  // The netlink reading may yield no value at all; then only the /proc reading and the public
  // function are compared. Descriptions must match only when an owner was found.
  if (const auto fromDiag = platform::posix::DiagPeerOwner(local, peer)) {
    EXPECT_EQ(fromDiag->User, fromProc.User);
    if (fromDiag->User != TSocketUser::Unknown) {
      EXPECT_EQ(fromDiag->Description, fromProc.Description);
    }
  }
  const TSocketOwner owner = platform::LoopbackPeerOwner(local, peer);
  EXPECT_EQ(owner.User, fromProc.User);
  return owner;
}

// Same cross-check as PeerOwner, but for a listening socket, which is looked up by its port alone.
TSocketOwner ListenerOwner(std::uint16_t port) {
  const TSocketOwner fromProc = platform::posix::ProcListenerOwner(port);
  if (const auto fromDiag = platform::posix::DiagListenerOwner(port)) {
    EXPECT_EQ(fromDiag->User, fromProc.User);
    if (fromDiag->User != TSocketUser::Unknown) {
      EXPECT_EQ(fromDiag->Description, fromProc.Description);
    }
  }
  const TSocketOwner owner = platform::LoopbackListenerOwner(port);
  EXPECT_EQ(owner.User, fromProc.User);
  return owner;
}

// The description expected for our own sockets, from the effective uid: "uid 1000" for user 1000.
const std::string Us = "uid " + std::to_string(::geteuid());

TEST(SocketOwner, OurListenerAndOurConnections) {
  // Held by pointer so that the test can close the listener midway while the connection stays
  // open.
  auto listener = std::make_unique<TSocket>();
  ASSERT_TRUE(listener->Listen());
  const std::uint16_t port = listener->Local().Port;
  TSocket client;
  ASSERT_TRUE(client.Connect(port));
  TSocket accepted(::accept(listener->Fd(), nullptr, nullptr));
  ASSERT_GE(accepted.Fd(), 0);

  const TSocketOwner held = ListenerOwner(port);
  EXPECT_EQ(held.User, TSocketUser::ThisUser);
  EXPECT_EQ(held.Description, Us);
  // The far end of the accepted connection is the client's socket.
  const TSocketOwner peer = PeerOwner(accepted.Local(), accepted.Peer());
  EXPECT_EQ(peer.User, TSocketUser::ThisUser);
  EXPECT_EQ(peer.Description, Us);

  // No such connection, no listener, no loopback, no address: nobody can be named.
  EXPECT_EQ(PeerOwner(accepted.Local(), {"127.0.0.1", 1}).User, TSocketUser::Unknown);
  // The accepted socket still uses this local port, so the lookup must not take a connected socket
  // for a listener.
  listener.reset();
  EXPECT_EQ(ListenerOwner(port).User, TSocketUser::Unknown);
  // The refused pairs: an address outside loopback, mixed address families, and a host name
  // instead of a numeric address.
  EXPECT_EQ(platform::LoopbackPeerOwner({"127.0.0.1", 1}, {"10.0.0.1", 2}).User,
            TSocketUser::Unknown);
  EXPECT_EQ(platform::LoopbackPeerOwner({"127.0.0.1", 1}, {"::1", 2}).User, TSocketUser::Unknown);
  EXPECT_EQ(platform::LoopbackPeerOwner({"localhost", 1}, {"127.0.0.1", 2}).User,
            TSocketUser::Unknown);
}

TEST(SocketOwner, AnotherUsersListenerAndConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  TSocket listener;
  ASSERT_TRUE(listener.Listen());
  const std::uint16_t ours = listener.Local().Port;
  // The child sends its listener's port through "ready"; a byte through "done" lets it end.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    int rc = 10;
    // Groups go before the user id, because once root is given up they can no longer be changed.
    // The sockets are created after the switch, so they belong to uid 65534.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
        ::setresuid(65534, 65534, 65534) == 0) {
      TSocket theirs, client;
      // Exit code 10 means the ids could not be changed, 11 that listening or connecting failed.
      rc = theirs.Listen() && client.Connect(ours) ? 0 : 11;
      const std::uint16_t port = theirs.Local().Port;
      (void)!::write(ready[1], &port, sizeof port);
      // Blocks to keep both sockets open while the parent looks up their owners.
      char c;
      (void)!::read(done[0], &c, 1);
    }
    ::_exit(rc);
  }
  std::uint16_t theirs = 0;
  ASSERT_EQ(::read(ready[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  // The child connects before it sends its port, so the connection is already queued here.
  TSocket accepted(::accept(listener.Fd(), nullptr, nullptr));
  ASSERT_GE(accepted.Fd(), 0);

  const TSocketOwner held = ListenerOwner(theirs);
  EXPECT_EQ(held.User, TSocketUser::OtherUser);
  EXPECT_EQ(held.Description, "uid 65534");
  // Our end belongs to root and the far end to the child, so mixing up the two ends would report
  // ThisUser.
  const TSocketOwner peer = PeerOwner(accepted.Local(), accepted.Peer());
  EXPECT_EQ(peer.User, TSocketUser::OtherUser);
  EXPECT_EQ(peer.Description, "uid 65534");

  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]})
    ::close(fd);
}

} // namespace
