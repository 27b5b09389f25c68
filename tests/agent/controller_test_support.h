// Test helpers of the Agent's controller, the same on Linux and Windows. While a test waits, the
// owner's event loop turns (Qt's on Linux, which the server's dispatcher posts to; the thread's
// Win32 message queue on Windows). The test's loopback clients, on Asio and Beast, run on a
// thread of their own, as a browser or a program runs apart from the Agent: a WebSocket client
// that keeps what it receives and, without an Origin, presents the Agent's secret as a program
// does, and raw handshakes with chosen headers answered by a status line or by nothing. (Under
// wine a client's socket is named in the system's table only once the client has sent on it; a
// client that waited for the Agent's thread would never be.) Also: free loopback ports and a
// listener that holds one, and the lines of a notes file.
#pragma once

#include "agent/agent_secret.h"
#include "channels/common.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <QCoreApplication>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace controller_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The owner's event loop, made before the first server: on Linux the application the Qt
// dispatcher needs; the Win32 dispatcher makes its window on the thread's first use.
inline void MakeOwnerLoop() {
#ifndef _WIN32
  static int argc = 1;
  static char name[] = "agent_controller_tests";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
#endif
}

// What waits for the owner's thread now: the server's events on it.
inline void TurnOwnerLoop() {
#ifdef _WIN32
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
#else
  QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
#endif
}

// The loop of the test's clients, on a thread of its own until the program ends. Each client's
// state is shared with its handlers, which may run after the client has gone; at the end the
// loop runs out of work (every client closed its socket) rather than being stopped, so that no
// handler is left holding its state.
inline net::io_context& ClientIo() {
  struct TLoop {
    net::io_context Io;
    net::executor_work_guard<net::io_context::executor_type> Work{Io.get_executor()};
    std::thread Thread{[this] { Io.run(); }};
    ~TLoop() {
      Work.reset();
      Thread.join();
    }
  };
  static TLoop loop;
  return loop.Io;
}

// Turns the owner's loop until done() or timeoutMs passed; returns done().
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  MakeOwnerLoop();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    TurnOwnerLoop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline tcp::endpoint Loopback(int port) {
  return {net::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)};
}

// A loopback port nothing listens on right now.
inline int FreePort() {
  net::io_context io;
  tcp::acceptor probe(io, tcp::v4());
  probe.bind(Loopback(0));
  return probe.local_endpoint().port();
}

// A listener on a loopback port for as long as it lives; Listening() false when the port could
// not be had. No address reuse: on Windows that would let a second socket take the port too.
class TPortHolder {
public:
  explicit TPortHolder(int port) : FAcceptor(FIo) {
    error_code ec;
    FAcceptor.open(tcp::v4(), ec);
    if (!ec) FAcceptor.bind(Loopback(port), ec);
    if (!ec) FAcceptor.listen(net::socket_base::max_listen_connections, ec);
    FListening = !ec;
  }
  bool Listening() const { return FListening; }

private:
  net::io_context FIo;
  tcp::acceptor FAcceptor;
  bool FListening = false;
};

// A run of `count` consecutive free loopback ports; returns the first (0: none found).
inline int FreePortRun(int count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int base = FreePort();
    if (base + count > 65535) continue;
    bool free = true;
    for (int i = 1; i < count && free; ++i)
      free = TPortHolder(base + i).Listening();
    if (free) return base;
  }
  return 0;
}

inline std::string HandshakeRequest(int port, const std::string& headers) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         headers + "\r\n";
}

// Sends a handshake with these extra header lines (each ending in CRLF), and after it `after`;
// returns the answer's status line ("HTTP/1.1 101 Switching Protocols", "HTTP/1.1 403 Forbidden")
// or "" when the connection was closed without an answer.
inline std::string HandshakeStatus(int port, const std::string& headers,
                                   const std::string& after = {}) {
  struct TExchange {
    explicit TExchange(net::io_context& io) : Socket(io) {}
    tcp::socket Socket;
    std::string Request, Answer;
    std::array<char, 1024> Buffer{};
    bool Connected = false;
    std::atomic<bool> Ended{false}; // set last: what comes before it is the reader's then
  };
  auto x = std::make_shared<TExchange>(ClientIo());
  x->Request = HandshakeRequest(port, headers) + after;
  auto read = std::make_shared<std::function<void()>>();
  *read = [x, read] {
    x->Socket.async_read_some(net::buffer(x->Buffer), [x, read](const error_code& ec,
                                                                 std::size_t n) {
      x->Answer.append(x->Buffer.data(), n);
      if (!ec && x->Answer.find("\r\n\r\n") == std::string::npos) return (*read)();
      *read = nullptr; // the cycle ends here
      x->Ended = true;
    });
  };
  net::post(ClientIo(), [x, port, read] {
    x->Socket.async_connect(Loopback(port), [x, read](const error_code& ec) {
      if (ec) {
        *read = nullptr;
        x->Ended = true;
        return;
      }
      x->Connected = true;
      net::async_write(x->Socket, net::buffer(x->Request), [](const error_code&, std::size_t) {});
      (*read)();
    });
  });
  if (!WaitUntil([&] { return x->Ended.load(); }, 15000)) {
    net::post(ClientIo(), [x] {
      error_code ignored;
      x->Socket.close(ignored);
    });
    if (!WaitUntil([&] { return x->Ended.load(); }, 5000)) return "no answer (time-out)";
  }
  net::post(ClientIo(), [x] {
    error_code ignored;
    x->Socket.close(ignored);
  });
  if (!x->Connected) return "no connection";
  const std::size_t end = x->Answer.find("\r\n");
  return end == std::string::npos ? x->Answer : x->Answer.substr(0, end);
}

// The Agent's secret as this user's configuration folder keeps it; empty when there is none.
inline std::string AgentSecret() {
  std::ifstream file(pylox::AgentSecretFileName(), std::ios::binary);
  std::string secret;
  std::getline(file, secret);
  while (!secret.empty() && (secret.back() == '\r' || secret.back() == '\n'))
    secret.pop_back();
  return secret;
}

// A WebSocket client that keeps every binary message it receives. With an origin it stands for a
// page; without one for a program, which presents the Agent's secret.
class TWsClient {
public:
  explicit TWsClient(std::string origin = {})
      : FOrigin(std::move(origin)), FState(std::make_shared<TState>(ClientIo())) {}
  ~TWsClient() { Close(); }
  TWsClient(const TWsClient&) = delete;
  TWsClient& operator=(const TWsClient&) = delete;

  // Opens ws://127.0.0.1:port and waits for the handshake; false when it fails or times out.
  bool Open(int port, int timeoutMs = 10000) {
    const std::string secret = FOrigin.empty() ? AgentSecret() : std::string();
    net::post(ClientIo(), [s = FState, origin = FOrigin, secret, port, timeoutMs] {
      s->Ws.set_option(websocket::stream_base::decorator(
          [origin, secret](websocket::request_type& request) {
            if (!origin.empty()) request.set(beast::http::field::origin, origin);
            if (!secret.empty()) request.set(beast::http::field::authorization, "Bearer " + secret);
          }));
      beast::get_lowest_layer(s->Ws).expires_after(std::chrono::milliseconds(timeoutMs));
      beast::get_lowest_layer(s->Ws).async_connect(Loopback(port), [s, port](
                                                                       const error_code& ec) {
        if (ec) {
          s->Phase = TPhase::Failed;
          return;
        }
        s->Ws.async_handshake("127.0.0.1:" + std::to_string(port), "/",
                              [s](const error_code& error) {
                                if (error) {
                                  s->Phase = TPhase::Failed;
                                  return;
                                }
                                beast::get_lowest_layer(s->Ws).expires_never();
                                s->Phase = TPhase::Open;
                                ReadNext(s);
                              });
      });
    });
    WaitUntil([&] { return FState->Phase != TPhase::Connecting; }, timeoutMs + 1000);
    return FState->Phase == TPhase::Open;
  }

  // Whether the connection, once open, has ended.
  bool Disconnected() const { return FState->Phase == TPhase::Closed; }

  // Waits for a packet with the given command; returns it (or an empty packet with Cmd 255).
  pylox::TFSChannelData WaitPacket(std::uint32_t cmd, int timeoutMs = 10000) {
    pylox::TFSChannelData found;
    found.Cmd = 255;
    WaitUntil(
        [&] {
          std::lock_guard guard(FState->Lock);
          for (; FScanned < FState->Binary.size(); ++FScanned) {
            try {
              pylox::TFSChannelData packet = pylox::DecodePacket(FState->Binary[FScanned]);
              if (packet.Cmd == cmd) {
                ++FScanned;
                found = packet;
                return true;
              }
            } catch (const std::exception&) {
              // not a packet: looked past
            }
          }
          return false;
        },
        timeoutMs);
    return found;
  }

  // Ends the connection at once, as a page that is closed does.
  void Close() {
    net::post(ClientIo(), [s = FState] {
      error_code ignored;
      beast::get_lowest_layer(s->Ws).socket().close(ignored);
    });
  }

private:
  enum class TPhase { Connecting, Open, Failed, Closed };
  struct TState {
    explicit TState(net::io_context& io) : Ws(io) {}
    websocket::stream<beast::tcp_stream> Ws;
    beast::flat_buffer Buffer;
    std::atomic<TPhase> Phase{TPhase::Connecting};
    std::mutex Lock; // of Binary
    std::vector<std::vector<std::uint8_t>> Binary;
  };

  static void ReadNext(const std::shared_ptr<TState>& s) {
    s->Ws.async_read(s->Buffer, [s](const error_code& ec, std::size_t) {
      if (ec) {
        s->Phase = TPhase::Closed;
        return;
      }
      if (s->Ws.got_binary()) {
        const auto* bytes = static_cast<const std::uint8_t*>(s->Buffer.data().data());
        std::lock_guard guard(s->Lock);
        s->Binary.emplace_back(bytes, bytes + s->Buffer.size());
      }
      s->Buffer.consume(s->Buffer.size());
      ReadNext(s);
    });
  }

  std::string FOrigin;
  std::shared_ptr<TState> FState;
  std::size_t FScanned = 0;
};

// The lines of a text file (none when it does not exist).
inline std::vector<std::string> Lines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

} // namespace controller_test
