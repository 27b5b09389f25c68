// The gateway connector of one session: the RPC server the applications call, one link to each
// application, the one upstream link, and the relay between them. Everything but the RPC
// handlers and the application links runs on the thread that runs the io_context (the main
// thread), which also owns the relay.
#pragma once

#include "gateway/client_link.h"
#include "gateway/relay.h"
#include "gateway/rpc_front.h"
#include "gateway/upstream.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace gateway {

// Bytes taken over from applications that may wait for the upstream link before a "write"
// is held back.
constexpr std::size_t UPSTREAM_BACKLOG_LIMIT = 32 * 1024 * 1024;

class TGwConnector {
public:
  // idleSeconds: the program ends after that long without any application connected. Runs on
  // the thread that runs io.
  TGwConnector(boost::asio::io_context& io, std::string sessionId, int idleSeconds);
  ~TGwConnector();
  TGwConnector(const TGwConnector&) = delete;
  TGwConnector& operator=(const TGwConnector&) = delete;

  // Authorities trusted for a wss link besides the system's (see LoadPrivateCas).
  void SetPrivateCas(TCertificates cas) { FUpstream.SetPrivateCas(std::move(cas)); }
  // Starts the RPC server; false, with a reason, when it cannot listen.
  bool Start(std::string& error);
  // Stops serving: no call is taken after it returns.
  void Stop();

  // No application has been connected for the idle time.
  std::function<void()> OnIdle;

private:
  void ClientConnected(const std::string& callerId, const std::string& client,
                       const std::string& url);
  struct TClient {
    std::unique_ptr<TClientLink> Link;
    std::uint64_t Serial = 0;      // tells a link from a later one of the same client
    std::set<std::string> Sources; // source ids of the packets it has sent
  };

  void ClientPacket(const std::string& client, pylox::TFSChannelData packet);
  void StrayPacket(const std::string& callerId, pylox::TFSChannelData packet);
  void ClientGone(const std::string& client, std::uint64_t serial);
  void AgentPacket(const std::string& bytes);
  // Runs action on the io_context's thread, after what was handed over before it: one thread
  // runs the io_context, which runs what is posted in the order it was posted.
  template <class TAction> void Post(TAction action) { boost::asio::post(FIo, std::move(action)); }
  void LinkUp();
  void LinkDown();
  void Dispatch(TOutput out);
  void UpdateIdle();

  boost::asio::io_context& FIo;
  const std::string FSessionId;
  const int FIdleSeconds;
  TBacklog FBacklog{UPSTREAM_BACKLOG_LIMIT};
  TRelay FRelay;
  TUpstream FUpstream;
  std::map<std::string, TClient> FClients;
  std::uint64_t FLinkSerial = 0;
  boost::asio::steady_timer FIdleTimer;
  bool FIdleTimerActive = false;
  unsigned FIdleSerial = 0;
  std::unique_ptr<TRpcFront> FFront;
};

} // namespace gateway
