// The inside of the upstream link, shared by upstream.cpp and the wss link of each system
// (upstream_tls.h): the link base class through which a connection reports to its TUpstream,
// and the Beast link over any stream Beast can carry a WebSocket on.
#pragma once

#include "gateway/upstream.h"
#include "runtime/log.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>

namespace gateway {

// A connection attempt that has not become a WebSocket connection by then is given up.
constexpr int UPSTREAM_CONNECT_TIMEOUT_MS = 10000;

class TUpstream::TLink : public std::enable_shared_from_this<TUpstream::TLink> {
public:
  explicit TLink(TUpstream* owner) : FOwner(owner) {}
  virtual ~TLink() = default;
  virtual void Open(TUpstreamRequest request) = 0;
  virtual void Send(std::string message) = 0;
  virtual void Ping() = 0;
  virtual void Abort() = 0;
  // The owner lets the link go: nothing is reported after this.
  void Detach() { FOwner = nullptr; }

protected:
  // Called on the owner's io_context thread only.
  bool Attached() const { return FOwner != nullptr; }
  void ReportConnected() { FOwner->Connected(); }
  void ReportLost(const std::string& reason, bool tooBig) { FOwner->Lost(reason, tooBig); }
  void ReportReceived(const std::string& message) { FOwner->Received(message); }
  void ReportWritten(std::size_t bytes) { FOwner->Written(bytes); }
  void ReportPong() { FOwner->Pong(); }

private:
  TUpstream* FOwner;
};

// The reason a connection's certificate was refused, as the log line names it.
inline std::string CertificateRefusal(const std::string& host, const std::string& reasons) {
  return "the certificate of " + host + " does not verify (" + reasons + "); link refused";
}

// A link on Beast: resolve, connect, Secure (nothing for a plain stream; a TLS handshake in a
// subclass), the WebSocket handshake, then one message per packet each way.
template <class TWs> class TBeastLink : public TUpstream::TLink {
public:
  template <class... TArgs>
  TBeastLink(TUpstream* owner, boost::asio::io_context& io, TArgs&... args)
      : TLink(owner), FResolver(io), FWs(io, args...) {}

  void Open(TUpstreamRequest request) override {
    FRequest = std::move(request);
    FResolver.async_resolve(
        FRequest.Url.HostName(), FRequest.Url.PortOrDefault(),
        [self = Self()](const boost::system::error_code& ec, const Tcp::resolver::results_type& results) {
          self->Resolved(ec, results);
        });
  }

  void Send(std::string message) override {
    FOut.push_back(std::move(message));
    if (!FWriting) WriteNext();
  }

  void Ping() override {
    if (FPinging) return; // the one before is still on its way: counts as unanswered
    FPinging = true;
    FWs.async_ping({}, [self = Self()](const boost::system::error_code& ec) {
      self->FPinging = false;
      if (ec) self->Fail(ec);
    });
  }

  void Abort() override {
    FResolver.cancel();
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(FWs).socket().close(ignored);
  }

protected:
  using Tcp = boost::asio::ip::tcp;

  std::shared_ptr<TBeastLink> Self() {
    return std::static_pointer_cast<TBeastLink>(shared_from_this());
  }

  // The step between the TCP connection and the WebSocket handshake; ends in Upgrade or Fail.
  virtual void Secure() { Upgrade(); }

  // Notes why the server's certificate was refused, once per reason.
  void Refuse(const std::string& reason) {
    if (FRefused.find(reason) != std::string::npos) return;
    FRefused += (FRefused.empty() ? "" : "; ") + reason;
  }

  void Upgrade() {
    namespace websocket = boost::beast::websocket;
    const std::string authorization = FRequest.Authorization;
    FWs.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& r) {
      if (!authorization.empty()) r.set(boost::beast::http::field::authorization, authorization);
      r.set(boost::beast::http::field::user_agent, "Solvanta.Channels.GwConnector");
    }));
    websocket::stream_base::timeout timeouts{};
    // The closing handshake is bounded too; the link's own pings watch the idle link.
    timeouts.handshake_timeout = std::chrono::milliseconds(UPSTREAM_CONNECT_TIMEOUT_MS);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    FWs.set_option(timeouts);
    FWs.read_message_max(UPSTREAM_MESSAGE_LIMIT);
    FWs.auto_fragment(false);
    FWs.binary(true);
    // Called from inside a read of this link, which holds it alive.
    FWs.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong && Attached()) ReportPong();
    });
    const std::string hostHeader =
        FRequest.Url.Host + (FRequest.Url.Port.empty() ? "" : ":" + FRequest.Url.Port);
    FWs.async_handshake(hostHeader, FRequest.Url.RequestTarget(),
                        [self = Self()](const boost::system::error_code& ec) {
                          if (!self->Attached()) return;
                          if (ec) return self->Fail(ec);
                          self->ReportConnected();
                          if (self->Attached()) self->ReadNext();
                        });
  }

  void Fail(const boost::system::error_code& ec) {
    if (!Attached()) return;
    std::string reason;
    if (!FRefused.empty()) {
      reason = CertificateRefusal(FRequest.Url.HostName(), FRefused);
    } else if (ec == boost::beast::websocket::error::closed) {
      reason = "the link was closed by the other end";
    } else if (ec != boost::asio::error::operation_aborted) {
      reason = ec.message();
    }
    ReportLost(reason, ec == boost::beast::websocket::error::message_too_big);
  }

  Tcp::resolver FResolver;
  TUpstreamRequest FRequest;
  TWs FWs;

private:
  void Resolved(const boost::system::error_code& ec, const Tcp::resolver::results_type& results) {
    if (!Attached()) return;
    if (ec) return Fail(ec);
    boost::beast::get_lowest_layer(FWs).async_connect(
        results, [self = Self()](const boost::system::error_code& error, const Tcp::endpoint&) {
          self->TcpConnected(error);
        });
  }

  void TcpConnected(const boost::system::error_code& ec) {
    if (!Attached()) return;
    if (ec) return Fail(ec);
    boost::system::error_code ignored;
    // Packets are small and answered one by one: none waits for the next to fill a segment.
    boost::beast::get_lowest_layer(FWs).socket().set_option(Tcp::no_delay(true), ignored);
    Secure();
  }

  void ReadNext() {
    FWs.async_read(FBuffer, [self = Self()](const boost::system::error_code& ec, std::size_t) {
      if (!self->Attached()) return;
      if (ec) return self->Fail(ec);
      if (self->FWs.got_text()) {
        tolvik::LogWarning("Upstream: text message ignored; packets come as binary messages");
      } else {
        const std::string message = boost::beast::buffers_to_string(self->FBuffer.data());
        self->FBuffer.consume(self->FBuffer.size());
        self->ReportReceived(message);
      }
      self->FBuffer.consume(self->FBuffer.size());
      if (self->Attached()) self->ReadNext();
    });
  }

  void WriteNext() {
    FWriting = true;
    FWs.async_write(boost::asio::buffer(FOut.front()),
                    [self = Self()](const boost::system::error_code& ec, std::size_t) {
                      self->FWriting = false;
                      if (!self->Attached()) return;
                      if (ec) return self->Fail(ec);
                      const std::size_t bytes = self->FOut.front().size();
                      self->FOut.pop_front();
                      self->ReportWritten(bytes);
                      if (self->Attached() && !self->FOut.empty()) self->WriteNext();
                    });
  }

  boost::beast::flat_buffer FBuffer;
  std::deque<std::string> FOut;
  bool FWriting = false;
  bool FPinging = false;
  std::string FRefused; // why the server's certificate was refused
};

using TPlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;

} // namespace gateway
