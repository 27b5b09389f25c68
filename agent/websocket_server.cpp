#include "agent/websocket_server.h"

#include "platform/guid.h"
#include "platform/socket_owner.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#if SOLVANTA_AGENT_TLS
#include <boost/asio/ssl.hpp>
#endif
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#if SOLVANTA_AGENT_TLS
#include <boost/beast/websocket/ssl.hpp>
#endif

#if SOLVANTA_AGENT_TLS
#include <openssl/ssl.h>
#endif

#include <algorithm>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace solvanta {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string_view TrimBlanks(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool Listed(std::string_view connectionList, std::string_view connId) {
  if (connectionList.empty()) return true;
  size_t start = 0;
  while (start <= connectionList.size()) {
    size_t comma = connectionList.find(',', start);
    if (comma == std::string_view::npos) comma = connectionList.size();
    if (SameText(TrimBlanks(connectionList.substr(start, comma - start)), connId)) return true;
    start = comma + 1;
  }
  return false;
}

// A status without a line of its own is answered as 403.
const char* StatusLine(int status) {
  switch (status) {
  case 400:
    return "400 Bad Request";
  case 401:
    return "401 Unauthorized";
  case 431:
    return "431 Request Header Fields Too Large";
  case 503:
    return "503 Service Unavailable";
  default:
    return "403 Forbidden";
  }
}

// The target of a request head's first line ("GET <target> HTTP/1.1").
std::string_view RequestTarget(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  const std::string_view rest = line.substr(first + 1);
  return rest.substr(0, rest.find(' '));
}

#if SOLVANTA_AGENT_TLS
bool Readable(const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

using TTlsContext = net::ssl::context;

std::unique_ptr<TTlsContext> TlsContext(const std::string& certFile,
                                        const std::string& keyFile) {
  if (certFile.empty() || keyFile.empty()) {
    throw ETlsSetup("wss needs a certificate and a key (CertFile and KeyFile in section \"WS\")");
  }
  auto tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_compression |
                   net::ssl::context::single_dh_use);
  tls->set_verify_mode(net::ssl::verify_none); // clients show no certificate
  error_code ec;
  if (!Readable(certFile) || tls->use_certificate_chain_file(certFile, ec)) {
    throw ETlsSetup("No certificate could be read from " + certFile);
  }
  if (!Readable(keyFile)) throw ETlsSetup("Cannot read the key file " + keyFile);
  if (tls->use_private_key_file(keyFile, net::ssl::context::pem, ec)) {
    throw ETlsSetup("No usable private key could be read from " + keyFile);
  }
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    throw ETlsSetup("The key of " + keyFile + " does not belong to the certificate of " +
                    certFile);
  }
  return tls;
}
#else
// A build without a TLS library (the Windows one: MinGW has no OpenSSL) serves plain ws only;
// "wss" in the configuration is refused with a reason instead of listening without TLS.
struct TTlsContext {};

std::unique_ptr<TTlsContext> TlsContext(const std::string&, const std::string&) {
  throw ETlsSetup("This build of the Agent has no TLS: set Protocol=ws in section \"WS\"");
}
#endif

// A TLS peer that went without its close_notify: an ordinary end of a connection.
bool StreamTruncated(const error_code& ec) {
#if SOLVANTA_AGENT_TLS
  return ec == net::ssl::error::stream_truncated;
#else
  (void)ec;
  return false;
#endif
}

// Buffers of received and sent messages, used again instead of made anew for every message: a
// stream of large packets would otherwise cost a fresh allocation (and its page faults) per hop.
// Only buffers of ordinary sizes are kept, and only a few.
class TBufferPool : public std::enable_shared_from_this<TBufferPool> {
public:
  static constexpr std::size_t KEPT_BUFFERS = 16;
  static constexpr std::size_t KEPT_CAPACITY = 4u << 20;

  std::string Take() {
    std::lock_guard lock(FLock);
    if (FFree.empty()) return {};
    std::string buffer = std::move(FFree.back());
    FFree.pop_back();
    return buffer;
  }
  // The buffer as a shared message, back in the pool once its last holder lets it go.
  TWSMessage Share(std::string buffer) {
    return TWSMessage(new std::string(std::move(buffer)),
                      [pool = weak_from_this()](const std::string* message) {
                        if (auto self = pool.lock())
                          self->Give(std::move(*const_cast<std::string*>(message)));
                        delete message;
                      });
  }
  TWSMessage Copy(const void* data, std::size_t size) {
    std::string buffer = Take();
    buffer.assign(static_cast<const char*>(data), size);
    return Share(std::move(buffer));
  }

private:
  void Give(std::string buffer) {
    if (buffer.capacity() > KEPT_CAPACITY) return;
    buffer.clear();
    std::lock_guard lock(FLock);
    if (FFree.size() < KEPT_BUFFERS) FFree.push_back(std::move(buffer));
  }

  std::mutex FLock;
  std::vector<std::string> FFree;
};

// A dynamic buffer over a std::string, so that a message is read straight into the buffer that
// becomes the shared message: no copy between the socket and the handlers.
class TStringBuffer {
public:
  using const_buffers_type = net::const_buffer;
  using mutable_buffers_type = net::mutable_buffer;

  TStringBuffer(std::string& text, std::size_t maxSize) : FText(text), FMax(maxSize) {
    FText.clear();
  }
  std::size_t size() const { return FSize; }
  std::size_t max_size() const { return FMax; }
  std::size_t capacity() const { return std::max(FText.capacity(), FSize); }
  const_buffers_type data() const { return {FText.data(), FSize}; }
  mutable_buffers_type data() { return {FText.data(), FSize}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > FMax - FSize) throw std::length_error("message buffer overflow");
    FText.resize(FSize + n);
    return {FText.data() + FSize, n};
  }
  void commit(std::size_t n) { FSize += std::min(n, FText.size() - FSize); }
  void consume(std::size_t n) {
    n = std::min(n, FSize);
    FText.erase(0, n);
    FSize -= n;
  }
  // The message read: the string holds exactly its bytes.
  void Finish() { FText.resize(FSize); }

private:
  std::string& FText;
  std::size_t FMax;
  std::size_t FSize = 0;
};

struct TOutgoing {
  TWSMessage Bytes;
  bool Binary = true;
};

} // namespace

// --- the network side ----------------------------------------------------------------------------

class TsgWebSocketServer::TCore {
public:
  class TSession;
  template <class TStream> class TSessionOf;

  TCore(std::shared_ptr<IOwnerDispatcher> dispatcher, std::weak_ptr<TsgWebSocketServer*> owner)
      : FDispatcher(std::move(dispatcher)), FOwner(std::move(owner)),
        FPool(std::make_shared<TBufferPool>()), FWork(net::make_work_guard(FIo)) {
    FThread = std::thread([this] { Run(); });
  }
  ~TCore() {
    FWork.reset();
    FIo.stop();
    if (FThread.joinable()) FThread.join();
    // What is left of the connections goes with the handlers the loop still holds, before the
    // TLS context they were made with.
    FAcceptor.reset();
    FOpen.clear();
    FChecking.clear();
  }

  net::io_context& Io() { return FIo; }
  TBufferPool& Pool() { return *FPool; }

  // Runs action on the owner's thread with the server, unless the server went or the run is over.
  template <class TAction> void ToOwner(unsigned run, TAction action) {
    FDispatcher->Post([owner = FOwner, run, action = std::move(action)]() mutable {
      const std::shared_ptr<TsgWebSocketServer*> server = owner.lock();
      if (!server || (*server)->FRun != run || !(*server)->FListening) return;
      action(**server);
    });
  }

  // On the owner's thread, synchronously: the acceptor (bound already) starts taking connections.
  void Listen(tcp::acceptor acceptor, std::unique_ptr<TTlsContext> tls, unsigned run,
              int port) {
    RunHere([&] {
      FAcceptor = std::make_unique<tcp::acceptor>(std::move(acceptor));
      FTls = std::move(tls);
      FRun = run;
      FPort = port;
      Accept();
    });
  }
  // Every connection closed (the open ones with "going away"), then no more listening. Nothing
  // of them is reported any more.
  void Halt() {
    RunHere([&] {
      if (FAcceptor) {
        error_code ignored;
        FAcceptor->close(ignored);
        FAcceptor.reset();
      }
      HaltSessions();
      FTls.reset();
    });
  }

  void Send(const std::string& connectionList, TOutgoing message) {
    net::post(FIo, [this, connectionList, message = std::move(message)] {
      SendHere(connectionList, message);
    });
  }
  void Close(const std::string& connId, std::string reason);
  void CloseOrigin(const std::string& origin);

  // What a session reports.
  void CheckEnded(TSession* session) { FChecking.erase(session); }
  void Opened(const std::shared_ptr<TSession>& session);
  void Ended(TSession* session);
  unsigned RunNumber() const { return FRun; }
  int Port() const { return FPort; }

private:
  void Run() {
    for (;;) {
      try {
        Loop();
        return;
      } catch (const std::exception& e) {
        tolvik::LogError(std::string("WebSocket server: ") + e.what());
      }
    }
  }
  // A packet's answer comes back from a plug-in a few tens of microseconds after the packet went
  // to the owner: for a moment after its last handler the thread keeps looking for work instead
  // of going to sleep at once, so that the answer does not wait for it to be woken.
  void Loop() {
    using TClock = std::chrono::steady_clock;
    TClock::time_point lastWork = TClock::now();
    while (!FIo.stopped()) {
      if (FIo.poll() > 0) {
        lastWork = TClock::now();
      } else if (TClock::now() - lastWork < SPIN_AFTER_WORK) {
        std::this_thread::yield();
      } else {
        FIo.run_one();
        lastWork = TClock::now();
      }
    }
  }
  static constexpr std::chrono::microseconds SPIN_AFTER_WORK{200};
  // Runs action on the network thread and waits for it.
  template <class TAction> void RunHere(TAction action) {
    std::promise<void> done;
    net::post(FIo, [&] {
      try {
        action();
      } catch (...) {
        tolvik::LogException("TsgWebSocketServer");
      }
      done.set_value();
    });
    done.get_future().wait();
  }
  void Accept();
  void Accepted(tcp::socket socket);
  void SendHere(const std::string& connectionList, const TOutgoing& message);
  void HaltSessions();

  std::shared_ptr<IOwnerDispatcher> FDispatcher;
  std::weak_ptr<TsgWebSocketServer*> FOwner;
  std::shared_ptr<TBufferPool> FPool;
  std::unique_ptr<TTlsContext> FTls; // network thread only; outlives the loop's handlers
  net::io_context FIo{1};
  net::executor_work_guard<net::io_context::executor_type> FWork;
  std::thread FThread;
  // The network thread's own from here.
  std::unique_ptr<tcp::acceptor> FAcceptor;
  unsigned FRun = 0;
  int FPort = 0;
  std::map<TSession*, std::weak_ptr<TSession>> FChecking;
  std::vector<std::shared_ptr<TSession>> FOpen; // in the order they opened
};

// One accepted TCP connection: its checks, then its WebSocket. Network thread only.
class TsgWebSocketServer::TCore::TSession : public std::enable_shared_from_this<TSession> {
public:
  TSession(TCore* core, std::string peer, std::string ip)
      : FCore(core), FPeer(std::move(peer)), FIp(std::move(ip)),
        FDeadline(FCore->Io()) {}
  virtual ~TSession() = default;

  virtual void Begin(platform::TTcpEndpoint local, platform::TTcpEndpoint remote) = 0;
  virtual void Queue(TOutgoing message) = 0;
  virtual void CloseWith(websocket::close_code code, std::string reason) = 0;
  virtual void Abort() = 0;

  // The server let it go: it reports nothing from now on.
  void Detach() { FDetached = true; }
  const std::string& Id() const { return FId; }
  const std::string& Origin() const { return FOrigin; }

protected:
  TCore* FCore; // outlives its sessions: they go with its loop's handlers
  std::string FPeer; // "address:port", for the log
  std::string FIp;
  std::string FId;
  std::string FOrigin; // of a page; empty for a program
  net::steady_timer FDeadline;
  bool FDetached = false;
};

template <class TStream>
class TsgWebSocketServer::TCore::TSessionOf final : public TsgWebSocketServer::TCore::TSession {
  static constexpr bool TLS = !std::is_same_v<TStream, beast::tcp_stream>;

public:
  template <class... TArgs>
  TSessionOf(TCore* core, std::string peer, std::string ip, tcp::socket socket, TArgs&... args)
      : TSession(core, std::move(peer), std::move(ip)),
        FWs(std::move(socket), args...) {}

  void Begin(platform::TTcpEndpoint local, platform::TTcpEndpoint remote) override {
    // The whole check, the TLS handshake included, within the time.
    FDeadline.expires_after(std::chrono::milliseconds(HANDSHAKE_TIMEOUT_MS));
    FDeadline.async_wait([self = Self()](const error_code& ec) {
      if (ec || self->FChecked) return;
      self->ToOwner([peer = self->FPeer](TsgWebSocketServer& server) {
        server.FAccessPolicy->ReportRefusal("slow", "Closed the connection from " + peer +
                                                        ": no complete handshake in time");
      });
      self->EndCheck();
      self->Abort();
    });
    // Who is at the other end, before a byte of it is read: the kernel knows the socket's owner.
    // The policy lives on the owner's thread.
    // The calls posted to the owner hold their session weakly: one still queued when the
    // server goes must not keep a socket beyond the loop it belongs to.
    ToOwner([weak = std::weak_ptr<TSessionOf>(Self()), peer = FPeer, local = std::move(local),
             remote = std::move(remote)](TsgWebSocketServer& server) {
      const bool accepted =
          server.FAccessPolicy->JudgePeer(platform::LoopbackPeerOwner(local, remote), peer);
      if (const std::shared_ptr<TSessionOf> self = weak.lock())
        net::post(self->FCore->Io(), [self, accepted] { self->PeerJudged(accepted); });
    });
  }

  void Queue(TOutgoing message) override {
    if (!FOpen || FClosing) return;
    FOut.push_back(std::move(message));
    if (!FWriting) WriteNext();
  }

  void CloseWith(websocket::close_code code, std::string reason) override {
    if (!FOpen || FClosing) return;
    FClosing = true;
    DropQueued();
    // A close frame has room for 123 bytes of reason.
    if (reason.size() > 123) reason.resize(123);
    FCloseReason = websocket::close_reason(code, reason);
    if (!FWriting) SendClose();
  }

  void Abort() override {
    error_code ignored;
    FDeadline.cancel();
    beast::get_lowest_layer(FWs).socket().close(ignored);
  }

private:
  std::shared_ptr<TSessionOf> Self() {
    return std::static_pointer_cast<TSessionOf>(shared_from_this());
  }
  template <class TAction> void ToOwner(TAction action) {
    if (!FDetached) FCore->ToOwner(FCore->RunNumber(), std::move(action));
  }
  auto& Transport() { return FWs.next_layer(); }

  void EndCheck() {
    if (FChecked) return;
    FChecked = true;
    FCore->CheckEnded(this);
  }

  void PeerJudged(bool accepted) {
    if (FChecked || FDetached) return;
    if (!accepted) {
      EndCheck();
      Abort();
      return;
    }
#if SOLVANTA_AGENT_TLS
    if constexpr (TLS) {
      Transport().async_handshake(net::ssl::stream_base::server,
                                  [self = Self()](const error_code& ec) {
                                    if (self->FChecked) return;
                                    if (ec) {
                                      self->ReportError(ec);
                                      self->EndCheck();
                                      self->Abort();
                                      return;
                                    }
                                    self->ReadHead();
                                  });
    } else {
      ReadHead();
    }
#else
    ReadHead();
#endif
  }

  void ReportError(const error_code& ec) {
    ToOwner([id = FId, text = ec.message()](TsgWebSocketServer& server) {
      server.DoError(id, text);
    });
  }

  void ReadHead() {
    FHead.resize(MAX_HANDSHAKE_HEAD_BYTES);
    Transport().async_read_some(
        net::buffer(FHead.data() + FHeadSize, FHead.size() - FHeadSize),
        [self = Self()](const error_code& ec, std::size_t got) { self->HeadRead(ec, got); });
  }

  void HeadRead(const error_code& ec, std::size_t got) {
    if (FChecked) return;
    if (ec) { // the client went before its head was complete
      EndCheck();
      Abort();
      return;
    }
    FHeadSize += got;
    const std::string_view bytes(FHead.data(), FHeadSize);
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (FHeadSize < FHead.size()) return ReadHead();
      ToOwner([peer = FPeer](TsgWebSocketServer& server) {
        server.FAccessPolicy->ReportRefusal("large head", "Refused the connection from " + peer +
                                                              ": its handshake is too large");
      });
      return Refuse(431);
    }
    // A client waits for the answer to its handshake before it sends anything else.
    if (FHeadSize > end + 4) {
      ToOwner([peer = FPeer](TsgWebSocketServer& server) {
        server.FAccessPolicy->ReportRefusal("early data",
                                            "Refused the connection from " + peer +
                                                ": it sent data before its handshake was "
                                                "answered");
      });
      return Refuse(400);
    }
    FHead.resize(FHeadSize);
    ToOwner([weak = std::weak_ptr<TSessionOf>(Self()), head = FHead,
             peer = FPeer](TsgWebSocketServer& server) {
      TVerdict verdict = Judge(server, head, peer);
      if (const std::shared_ptr<TSessionOf> self = weak.lock()) {
        net::post(self->FCore->Io(), [self, verdict = std::move(verdict)]() mutable {
          self->HeadJudged(std::move(verdict));
        });
      }
    });
  }

  struct TVerdict {
    int HttpStatus = 0; // 0: accepted
    std::string Origin;
    std::string Proof; // the first message to send, for a page that asked for it
  };

  // On the owner's thread: the request head to the policy.
  static TVerdict Judge(TsgWebSocketServer& server, const std::string& head,
                        const std::string& peer) {
    pylox::TAccessPolicy& policy = *server.FAccessPolicy;
    const std::size_t end = head.find("\r\n\r\n");
    const std::optional<pylox::THandshakeHead> parsed =
        pylox::ParseHandshakeHead(std::string_view(head).substr(0, end + 2));
    if (!parsed) {
      policy.ReportRefusal("bad head", "Refused the connection from " + peer +
                                           ": its handshake is not an HTTP request");
      return {400, {}, {}};
    }
    const pylox::TAccessDecision decision = policy.JudgeHandshake(*parsed, peer);
    if (!decision.Accepted) return {decision.HttpStatus, {}, {}};
    TVerdict verdict{0, decision.Origin, {}};
    if (decision.Origin.empty()) return verdict;
    // A page that asks for the Agent's proof must ask in the one form it is answered in; a
    // malformed nonce is refused here, not answered with a proof of something else.
    const pylox::TPageProofQuery query =
        pylox::ParsePageProofQuery(pylox::RequestTargetQuery(RequestTarget(head)));
    if (!query.Valid) {
      policy.ReportRefusal("bad nonce", "Refused the page of " + decision.Origin + " from " +
                                            peer + ": its nonce or key request is not well formed");
      return {400, {}, {}};
    }
    if (query.Request)
      verdict.Proof = policy.PageProofMessage(decision.Origin, *query.Request, server.FPort);
    return verdict;
  }

  void HeadJudged(TVerdict verdict) {
    if (FChecked || FDetached) return;
    if (verdict.HttpStatus != 0) return Refuse(verdict.HttpStatus);
    EndCheck();
    FDeadline.cancel();
    FOrigin = std::move(verdict.Origin);
    FProof = std::move(verdict.Proof);
    websocket::stream_base::timeout timeouts{};
    // The answer to the handshake, and a closing handshake, are bounded; an idle connection is
    // left as it is (a browser's page may be quiet for hours).
    timeouts.handshake_timeout = std::chrono::milliseconds(HANDSHAKE_TIMEOUT_MS);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    FWs.set_option(timeouts);
    FWs.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(beast::http::field::server, "Solvanta.Channels.Agent");
    }));
    FWs.read_message_max(MAX_INCOMING_MESSAGE_BYTES);
    FWs.auto_fragment(false);
    // The head was read here already; Beast takes it from these bytes.
    FWs.async_accept(net::buffer(FHead), [self = Self()](const error_code& ec) {
      self->FHead = std::string();
      if (ec) {
        self->ReportError(ec);
        self->Abort();
        return;
      }
      self->Upgraded();
    });
  }

  void Refuse(int httpStatus) {
    EndCheck();
    FAnswer = std::string("HTTP/1.1 ") + StatusLine(httpStatus) +
              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Closed once the answer is out; a peer that does not read it is dropped all the same.
    FDeadline.expires_after(std::chrono::milliseconds(HANDSHAKE_TIMEOUT_MS));
    FDeadline.async_wait([self = Self()](const error_code& ec) {
      if (!ec) self->Abort();
    });
    net::async_write(Transport(), net::buffer(FAnswer),
                     [self = Self()](const error_code&, std::size_t) {
                       error_code ignored;
                       beast::get_lowest_layer(self->FWs).socket().shutdown(
                           tcp::socket::shutdown_send, ignored);
                       self->DrainAfterRefusal();
                     });
  }

  // Reads what the refused client still sends until it closes (or the time is up), so that the
  // answer is not lost to a reset.
  void DrainAfterRefusal() {
    FHead.resize(4096);
    beast::get_lowest_layer(FWs).socket().async_read_some(
        net::buffer(FHead), [self = Self()](const error_code& ec, std::size_t) {
          if (ec) return self->Abort();
          self->DrainAfterRefusal();
        });
  }

  void Upgraded() {
    FOpen = true;
    FId = platform::NewGuidString();
    error_code ignored;
    beast::get_lowest_layer(FWs).socket().set_option(tcp::no_delay(true), ignored);
    FCore->Opened(Self());
    // The proof goes before anything else the connection is sent, the session announcement of
    // the connect event included: the page passes no packet of a link that has not shown it.
    if (!FProof.empty()) Queue({FCore->Pool().Copy(FProof.data(), FProof.size()), false});
    ToOwner([id = FId, ip = FIp, origin = FOrigin](TsgWebSocketServer& server) {
      server.FOrigins[id] = origin;
      server.DoConnect(id, ip);
    });
    ReadNext();
  }

  void ReadNext() {
    FIn = FCore->Pool().Take();
    FInBuffer.emplace(FIn, MAX_INCOMING_MESSAGE_BYTES);
    FWs.async_read(*FInBuffer,
                   [self = Self()](const error_code& ec, std::size_t) { self->Read(ec); });
  }

  void Read(const error_code& ec) {
    if (ec) return Lost(ec);
    FInBuffer->Finish();
    FInBuffer.reset();
    TWSMessage message = FCore->Pool().Share(std::move(FIn));
    const bool text = FWs.got_text();
    ToOwner([id = FId, message = std::move(message), text](TsgWebSocketServer& server) {
      if (text) {
        server.DoMessage(id, message);
      } else {
        server.DoBinary(id, message);
      }
    });
    ReadNext();
  }

  void Lost(const error_code& ec) {
    int code = static_cast<int>(websocket::close_code::abnormal);
    if (ec == websocket::error::closed) {
      code = static_cast<int>(FWs.reason().code);
    } else if (ec == websocket::error::message_too_big) {
      code = static_cast<int>(websocket::close_code::too_big);
    } else if (ec != net::error::operation_aborted && ec != net::error::eof &&
               !StreamTruncated(ec)) {
      ReportError(ec);
    }
    if (FOpen) {
      FOpen = false;
      ToOwner([id = FId, ip = FIp, code](TsgWebSocketServer& server) {
        if (code == static_cast<int>(websocket::close_code::too_big)) {
          tolvik::LogWarning(tolvik::Format(
              "WebSocket connection %s closed: it sent a message larger than %llu bytes",
              id.c_str(), static_cast<unsigned long long>(MAX_INCOMING_MESSAGE_BYTES)));
        }
        server.FOrigins.erase(id);
        server.DoDisconnect(id, ip, code);
      });
      FCore->Ended(this);
    }
    DropQueued();
    Abort();
  }

  // What waits goes; the message being written stays until its write is over, since the write
  // still reads it.
  void DropQueued() {
    if (FWriting && !FOut.empty()) {
      FOut.erase(FOut.begin() + 1, FOut.end());
    } else {
      FOut.clear();
    }
  }

  void WriteNext() {
    FWriting = true;
    const TOutgoing& next = FOut.front();
    FWs.binary(next.Binary);
    FWs.async_write(net::buffer(*next.Bytes),
                    [self = Self()](const error_code& ec, std::size_t) { self->Written(ec); });
  }

  void Written(const error_code& ec) {
    FWriting = false;
    if (!FOut.empty()) FOut.pop_front();
    if (ec) {
      FOut.clear();
      Abort(); // the read that is under way reports the loss
      return;
    }
    if (FClosing) return SendClose();
    if (!FOut.empty()) WriteNext();
  }

  void SendClose() {
    FWs.async_close(FCloseReason, [self = Self()](const error_code& ec) {
      if (ec) self->Abort(); // else the read under way ends with the peer's answer
    });
  }

  websocket::stream<TStream> FWs;
  std::string FHead;
  std::size_t FHeadSize = 0;
  std::string FAnswer;
  std::string FProof;
  bool FChecked = false; // the checks are over, passed or not
  bool FOpen = false;    // the WebSocket is open and listed
  bool FClosing = false;
  websocket::close_reason FCloseReason;
  std::string FIn;
  std::optional<TStringBuffer> FInBuffer;
  std::deque<TOutgoing> FOut;
  bool FWriting = false;
};

void TsgWebSocketServer::TCore::Accept() {
  if (!FAcceptor) return;
  FAcceptor->async_accept(
      [this, acceptor = FAcceptor.get()](const error_code& ec, tcp::socket socket) {
        if (FAcceptor.get() != acceptor) return; // stopped meanwhile
        if (ec) {
          ToOwner(FRun, [text = ec.message()](TsgWebSocketServer& server) {
            server.DoError({}, text);
          });
        } else {
          Accepted(std::move(socket));
        }
        Accept();
      });
}

void TsgWebSocketServer::TCore::Accepted(tcp::socket socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  const tcp::endpoint local = ec ? tcp::endpoint() : socket.local_endpoint(ec);
  if (ec) return; // gone already
  const std::string ip = remote.address().to_string();
  const std::string peer = ip + ":" + std::to_string(remote.port());
  if (FChecking.size() >= static_cast<std::size_t>(MAX_CONNECTIONS_IN_CHECK)) {
    ToOwner(FRun, [peer](TsgWebSocketServer& server) {
      server.FAccessPolicy->ReportRefusal("busy", "Refused the connection from " + peer +
                                                      ": too many connections are being checked");
    });
    socket.close(ec);
    return;
  }
  std::shared_ptr<TSession> session;
#if SOLVANTA_AGENT_TLS
  if (FTls) {
    session = std::make_shared<TSessionOf<net::ssl::stream<beast::tcp_stream>>>(
        this, peer, ip, std::move(socket), *FTls);
  } else
#endif
  {
    session = std::make_shared<TSessionOf<beast::tcp_stream>>(this, peer, ip, std::move(socket));
  }
  FChecking.emplace(session.get(), session);
  session->Begin({local.address().to_string(), local.port()}, {ip, remote.port()});
}

void TsgWebSocketServer::TCore::Opened(const std::shared_ptr<TSession>& session) {
  FOpen.push_back(session);
}

void TsgWebSocketServer::TCore::Ended(TSession* session) {
  std::erase_if(FOpen, [session](const std::shared_ptr<TSession>& s) { return s.get() == session; });
}

void TsgWebSocketServer::TCore::SendHere(const std::string& connectionList,
                                         const TOutgoing& message) {
  for (const std::shared_ptr<TSession>& session : FOpen) {
    if (Listed(connectionList, session->Id())) session->Queue(message);
  }
}

void TsgWebSocketServer::TCore::Close(const std::string& connId, std::string reason) {
  net::post(FIo, [this, connId, reason = std::move(reason)] {
    for (const std::shared_ptr<TSession>& session : FOpen) {
      if (session->Id() != connId) continue;
      tolvik::LogMessage("Closing WebSocket connection " + connId + ": " + reason);
      session->CloseWith(websocket::close_code::policy_error, reason);
    }
  });
}

void TsgWebSocketServer::TCore::CloseOrigin(const std::string& origin) {
  net::post(FIo, [this, origin] {
    for (const std::shared_ptr<TSession>& session : FOpen) {
      if (session->Origin() != origin) continue;
      tolvik::LogMessage("Closing WebSocket connection " + session->Id() + " of the page " +
                         origin);
      session->CloseWith(websocket::close_code::policy_error, "No longer allowed");
    }
  });
}

void TsgWebSocketServer::TCore::HaltSessions() {
  for (auto& [pointer, weak] : FChecking) {
    if (const std::shared_ptr<TSession> session = weak.lock()) {
      session->Detach();
      session->Abort();
    }
  }
  FChecking.clear();
  std::vector<std::shared_ptr<TSession>> open = std::move(FOpen);
  FOpen.clear();
  for (const std::shared_ptr<TSession>& session : open) {
    session->Detach();
    session->CloseWith(websocket::close_code::going_away, {});
  }
}

// --- the owner's side ----------------------------------------------------------------------------

bool TWSBinaryHandler::ProcessData(const std::string& connId, std::string_view data) {
  bool handled = false;
  if (FOnDataAvailable) FOnDataAvailable(connId, data, handled);
  return handled;
}

TsgWebSocketServer::TsgWebSocketServer() : TsgWebSocketServer(MakeThreadDispatcher()) {}

TsgWebSocketServer::TsgWebSocketServer(std::shared_ptr<IOwnerDispatcher> dispatcher)
    : FDispatcher(std::move(dispatcher)), FSelf(std::make_shared<TsgWebSocketServer*>(this)) {
  FCore = std::make_unique<TCore>(FDispatcher, FSelf);
}

TsgWebSocketServer::~TsgWebSocketServer() {
  try {
    Stop();
  } catch (...) {
    tolvik::LogException("TsgWebSocketServer.Destroy");
  }
  FSelf.reset(); // events still queued find no server
  // The network thread ends with the core; connections still closing are cut.
  FCore.reset();
  for (TWSBinaryHandler* handler : FHandlers)
    delete handler;
  FHandlers.clear();
}

void TsgWebSocketServer::Start(const std::string& bindIP, int port, bool ssl) {
  Stop();
  std::unique_ptr<TTlsContext> tls;
  if (ssl) tls = TlsContext(FCertFile, FKeyFile);
  error_code ec;
  const net::ip::address address = net::ip::make_address(bindIP, ec);
  if (ec) throw tolvik::Exception("Not an IP address: " + bindIP);
  if (port < 0 || port > 65535) throw tolvik::Exception(tolvik::Format("Not a port: %d", port));
  if (!FAccessPolicy) FAccessPolicy = std::make_shared<pylox::TAccessPolicy>();
  // The programs' secret exists from the first start on, for the programs to read.
  if (!FAccessPolicy->SecretLoaded()) FAccessPolicy->LoadSecret();
  tcp::acceptor acceptor(FCore->Io());
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (address.is_v6()) acceptor.set_option(net::ip::v6_only(true), ec);
    ec.clear();
    acceptor.bind(endpoint, ec);
  }
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw tolvik::Exception(ec.message());
  FPort = acceptor.local_endpoint(ec).port();
  ++FRun;
  FListening = true;
  FCore->Listen(std::move(acceptor), std::move(tls), FRun, FPort);
  FAccessPolicy->SetOnRevoked([this](const std::string& origin) { CloseOrigin(origin); });
  FRevocationHooked = true;
  DoStartup();
}

void TsgWebSocketServer::Stop() {
  if (FRevocationHooked) FAccessPolicy->SetOnRevoked(nullptr);
  FRevocationHooked = false;
  if (!FListening) return;
  FListening = false; // events of this run still on their way are dropped
  FCore->Halt();
  FOrigins.clear();
  DoShutdown();
}

// Takes ownership of the handler. A null or an already added one is ignored, as a second entry
// would be deleted twice. The order of adding is the order in which messages are offered.
void TsgWebSocketServer::AddBinaryHandler(TWSBinaryHandler* handler) {
  if (handler == nullptr) return;
  if (std::find(FHandlers.begin(), FHandlers.end(), handler) != FHandlers.end()) return;
  FHandlers.push_back(handler);
}

bool TsgWebSocketServer::Active() const {
  return FListening;
}

int TsgWebSocketServer::Port() const {
  return FListening ? FPort : 0;
}

// Only stores the names. The files are read by the next Start with ssl.
void TsgWebSocketServer::SetTlsFiles(std::string certFile, std::string keyFile) {
  FCertFile = std::move(certFile);
  FKeyFile = std::move(keyFile);
}

// Replaces the policy for later checks. The revocation callback is installed by Start, not here.
void TsgWebSocketServer::SetAccessPolicy(std::shared_ptr<pylox::TAccessPolicy> policy) {
  // The old policy must not keep a callback into this server. Setting the same policy again leaves
  // the callback in place.
  if (FRevocationHooked && FAccessPolicy != policy) {
    FAccessPolicy->SetOnRevoked(nullptr);
    FRevocationHooked = false;
  }
  // Never none: a server is never open to anybody.
  FAccessPolicy = policy ? std::move(policy) : std::make_shared<pylox::TAccessPolicy>();
}

std::string TsgWebSocketServer::ConnectionOrigin(const std::string& connId) const {
  const auto it = FOrigins.find(connId);
  return it == FOrigins.end() ? std::string() : it->second;
}

void TsgWebSocketServer::CloseOrigin(const std::string& origin) {
  FCore->CloseOrigin(origin);
}

void TsgWebSocketServer::Close(const std::string& connId, const std::string& reason) {
  FCore->Close(connId, reason);
}

void TsgWebSocketServer::Send(const std::string& connId, const std::string& text) {
  FCore->Send(connId, {FCore->Pool().Copy(text.data(), text.size()), false});
}

// Sends a binary message, using the id as a connection list with one entry.
void TsgWebSocketServer::Send(const std::string& connId, const void* data, std::size_t size) {
  Broadcast(data, size, connId);
}

void TsgWebSocketServer::Broadcast(const void* data, std::size_t size,
                                   const std::string& connectionList) {
  FCore->Send(connectionList, {FCore->Pool().Copy(data, size), true});
}

void TsgWebSocketServer::Broadcast(const std::string& message, const std::string& connectionList) {
  FCore->Send(connectionList, {FCore->Pool().Copy(message.data(), message.size()), false});
}

void TsgWebSocketServer::Dispatch(const std::string& connId, const TWSMessage& message) {
  for (size_t i = 0; i < FHandlers.size(); ++i) {
    if (FHandlers[i]->ProcessMessage(connId, message)) return;
  }
}

void TsgWebSocketServer::DoMessage(const std::string& connId, const TWSMessage& message) {
  // Text arrives as the system's narrow encoding (UTF-8), no terminator, no byte order mark.
  Dispatch(connId, message);
}

void TsgWebSocketServer::DoBinary(const std::string& connId, const TWSMessage& message) {
  Dispatch(connId, message);
}

void TsgWebSocketServer::DoStartup() {
  // Called after listening has begun, so the text names the port really in use.
  if (FOnStatusChanged) FOnStatusChanged(tolvik::Format("Server started at port %d", Port()));
}

void TsgWebSocketServer::DoShutdown() {
  if (FOnStatusChanged) FOnStatusChanged("Server stopped");
}

void TsgWebSocketServer::DoConnect(const std::string& connId, const std::string& ipAddress) {
  if (FOnClientConnect) FOnClientConnect(connId, ipAddress);
}

void TsgWebSocketServer::DoDisconnect(const std::string& connId, const std::string& ipAddress,
                                      int code) {
  if (FOnClientDisconnect) FOnClientDisconnect(connId, ipAddress, code);
}

// An empty connId means that the error belongs to no accepted connection, as with the listener, a
// socket that could not be set up, or TLS.
void TsgWebSocketServer::DoError(const std::string& connId, const std::string& error) {
  if (FOnError) FOnError(connId, error);
}

} // namespace solvanta
