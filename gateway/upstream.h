// The gateway connector's one link up: a WebSocket client connection to the gateway (or straight
// to an Agent), one channel packet per binary message, reconnected with a bounded back-off while
// it has a target. Runs on the thread that runs its io_context; every callback comes from there.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace gateway {

// What the wss links of one upstream share (the trusted authorities, made ready once); one kind
// per system, in upstream_tls.h.
class TSecureLinks;

// First and longest pause before a new connection attempt.
constexpr int UPSTREAM_RETRY_FIRST_MS = 250;
constexpr int UPSTREAM_RETRY_MAX_MS = 5000;
// Largest message taken from the upstream link. A bigger one is no packet of any channel (a
// packet is at most what an application may write); the link is closed rather than left to fill
// the gateway connector's memory, and made again as after any loss.
constexpr std::uint64_t UPSTREAM_MESSAGE_LIMIT = std::uint64_t{64} << 20;

// A WebSocket address, kept in the parts it was written with (percent-encoding untouched).
struct TUpstreamUrl {
  std::string Scheme; // "ws" or "wss"; empty for an address that cannot be used
  std::string UserInfo;
  std::string Host; // lower case; an IPv6 address with its brackets
  std::string Port; // digits; empty when the address names none
  std::string Path;
  bool HasQuery = false;
  std::string Query; // without the "?"
  bool HasFragment = false;
  std::string Fragment;

  bool Valid() const { return !Scheme.empty(); }
  // The whole address, encoded; "" for an invalid one.
  std::string Text() const;
  // The host to resolve (an IPv6 address without brackets) and the port to connect to.
  std::string HostName() const;
  std::string PortOrDefault() const;
  // Path and query as the handshake's request target.
  std::string RequestTarget() const;
  bool operator==(const TUpstreamUrl&) const = default;
};

// An address of scheme http, https, ws or wss with a host: http becomes ws, https wss. Anything
// else (another scheme, no host, characters an address may not hold) gives an invalid one.
TUpstreamUrl ParseUpstreamUrl(const std::string& address);
// The WebSocket address for a gateway address given by an application: ParseUpstreamUrl, and the
// session id added as the query item "sessionid".
TUpstreamUrl UpstreamUrl(const std::string& address, const std::string& sessionId);
// The address as it may be logged: scheme, host, port and path; no user, password or query.
std::string LoggableUrl(const TUpstreamUrl& url);

// Query items of a target address that carry a secret: "agentsecret", an Agent's, for a link
// straight to an Agent ("ws://127.0.0.1:6588/?agentsecret=<hex>"), and "secret", the session's
// connector secret that a gateway hands out with the session ("https://gw/?secret=<hex>").
// Neither ever goes out in the address nor into a log: the link sends it as the handshake's
// header "Authorization: Bearer <secret>".
inline constexpr const char* AGENT_SECRET_QUERY_ITEM = "agentsecret";
inline constexpr const char* SESSION_SECRET_QUERY_ITEM = "secret";

// The handshake for a target: the address without its secret items, and the Authorization
// header's value when one carried a secret (the last one, when there are several).
struct TUpstreamRequest {
  TUpstreamUrl Url;
  std::string Authorization; // "" for none
};
TUpstreamRequest UpstreamRequest(const TUpstreamUrl& target);

// The settings file of the gateway connector, beside its program: section [Upstream], key
// "cafile", a PEM file of certificate authorities trusted for wss links besides the system's
// (an absolute path, or one relative to the program's folder).
inline constexpr const char* GW_CONNECTOR_SETTINGS_FILE = "Solvanta.Channels.GwConnector.ini";
// Certificates as PEM texts, one certificate each.
using TCertificates = std::vector<std::string>;
// Reads the settings file in folder (ending with a path delimiter) and the CA file it names into
// cas. True when there is nothing to read or all was read; false, with a reason, when a CA file
// is named but cannot be read or holds no certificate.
bool LoadPrivateCas(const std::string& folder, TCertificates& cas, std::string& error);

class TUpstream {
public:
  explicit TUpstream(boost::asio::io_context& io);
  ~TUpstream();
  TUpstream(const TUpstream&) = delete;
  TUpstream& operator=(const TUpstream&) = delete;

  // Connects to url, dropping a connection to another target. Setting the current target again
  // changes nothing.
  void SetTarget(const TUpstreamUrl& url);
  const TUpstreamUrl& Target() const { return FTarget; }
  bool IsUp() const { return FUp; }
  // Number of the current connection, counting from 1; names it in the "notify" calls.
  int ConnectionNumber() const { return FConnectionNumber; }
  // Sends one packet as one binary message; false when the link is down.
  bool Send(std::string packet);
  // Closes the link for good.
  void Stop();
  // Authorities a wss server's certificate may be issued by, besides the system's. The
  // certificate is always verified, its host name included; one that does not verify fails the
  // attempt, which is retried as any failed one.
  void SetPrivateCas(TCertificates cas);

  // Called on the io_context's thread.
  std::function<void()> OnLinkUp;
  std::function<void()> OnLinkDown;
  std::function<void(const std::string& packet)> OnPacket;
  // Bytes of packets handed to the network.
  std::function<void(std::size_t bytes)> OnBytesWritten;

  // One connection attempt and, once made, the connection (upstream.cpp).
  class TLink;

private:
  friend class TLink;
  void Connect();
  // What the current link reports.
  void Connected();
  void Lost(const std::string& reason, bool tooBig);
  void Received(const std::string& message);
  void Written(std::size_t bytes);
  void Pong() { FPingPending = false; }

  // Ends the current link at once, and handles its loss.
  void Drop();
  void Disconnected(bool tooBig);
  void ScheduleRetry();
  void PingTick();
  void Warn(const std::string& text);
  const std::shared_ptr<TSecureLinks>& Tls();
  template <class TAction>
  void StartTimer(boost::asio::steady_timer& timer, unsigned& serial, int ms, TAction action);
  void CancelTimer(boost::asio::steady_timer& timer, unsigned& serial);

  boost::asio::io_context& FIo;
  std::shared_ptr<char> FAlive; // gone with this: what a timer's handler checks first
  unsigned FRetrySerial = 0;
  unsigned FWatchSerial = 0;
  unsigned FPingSerial = 0;
  std::shared_ptr<TLink> FLink;
  TCertificates FPrivateCas;
  std::shared_ptr<TSecureLinks> FTls;
  boost::asio::steady_timer FRetry;
  bool FRetryPending = false;
  boost::asio::steady_timer FConnectWatch;
  boost::asio::steady_timer FPing;
  bool FPingPending = false;
  std::set<std::string> FLoggedErrors;
  TUpstreamUrl FTarget;
  int FDelay = UPSTREAM_RETRY_FIRST_MS;
  int FConnectionNumber = 0;
  bool FUp = false;
  bool FStopped = false;
};

} // namespace gateway
