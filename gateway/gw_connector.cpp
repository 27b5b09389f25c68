#include "gateway/gw_connector.h"

#include "runtime/log.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace gateway {

TGwConnector::TGwConnector(boost::asio::io_context& io, std::string sessionId, int idleSeconds)
    : FIo(io), FSessionId(std::move(sessionId)), FIdleSeconds(idleSeconds), FRelay(FSessionId),
      FUpstream(io), FIdleTimer(io) {
  FUpstream.OnLinkUp = [this] { LinkUp(); };
  FUpstream.OnLinkDown = [this] { LinkDown(); };
  FUpstream.OnPacket = [this](const std::string& bytes) { AgentPacket(bytes); };
  FUpstream.OnBytesWritten = [this](std::size_t bytes) { FBacklog.Remove(bytes); };

  // The handlers run on RPC server threads; what they report is handled on the io_context's
  // thread, in the order each connection's calls came in.
  TFrontEvents events;
  events.Connected = [this](const std::string& callerId, const std::string& client,
                            const std::string& url) {
    Post([this, callerId, client, url] { ClientConnected(callerId, client, url); });
  };
  events.Packet = [this](const std::string& client, pylox::TFSChannelData packet,
                         std::size_t size) {
    Post([this, client, packet = std::move(packet), size]() mutable {
      FBacklog.Remove(size);
      ClientPacket(client, std::move(packet));
    });
  };
  events.StrayPacket = [this](const std::string& callerId, pylox::TFSChannelData packet,
                              std::size_t size) {
    Post([this, callerId, packet = std::move(packet), size]() mutable {
      FBacklog.Remove(size);
      StrayPacket(callerId, std::move(packet));
    });
  };
  FFront = std::make_unique<TRpcFront>(FSessionId, std::move(events), FBacklog);
}

TGwConnector::~TGwConnector() {
  Stop();
}

bool TGwConnector::Start(std::string& error) {
  if (!FFront->Start(error)) return false;
  UpdateIdle();
  return true;
}

void TGwConnector::Stop() {
  // A "write" waiting for room goes on at once, so the server's handlers all end promptly.
  FBacklog.Clear();
  FFront->Stop();
  ++FIdleSerial;
  FIdleTimerActive = false;
  FIdleTimer.cancel();
  FUpstream.Stop();
  // Each link ends its call in progress, if any, before it goes.
  FClients.clear();
}

void TGwConnector::ClientConnected(const std::string& callerId, const std::string& client,
                                   const std::string& url) {
  auto scope = tolvik::LogScope(this, "ClientConnected");
  auto it = FClients.find(client);
  if (it != FClients.end() && it->second.Link->Gone()) {
    // Seen gone and back before the gone report was handled: the old connection's channels go.
    ClientGone(client, it->second.Serial);
    it = FClients.end();
  }
  if (it == FClients.end()) {
    tolvik::LogMessageFmt("Client %s connected", client.c_str());
    const std::uint64_t serial = ++FLinkSerial;
    auto link = std::make_unique<TClientLink>(client, [this, serial](TClientLink& gone) {
      Post([this, client = gone.Client(), serial] { ClientGone(client, serial); });
    });
    it = FClients.emplace(client, TClient{std::move(link), serial, {}}).first;
  }
  // Again here: a gone report handled since the handler recorded it has forgotten it.
  FFront->Adopt(callerId, client);

  if (!url.empty()) {
    const TUpstreamUrl target = UpstreamUrl(url, FSessionId);
    if (!target.Valid()) {
      tolvik::LogWarning("Client " + client + " gave an unusable gateway address");
    } else if (FUpstream.IsUp() && target != FUpstream.Target()) {
      // One link serves the whole session; a working one is not dropped for another address.
      tolvik::LogMessage("Client " + client + " names another gateway address; link kept: " +
                         LoggableUrl(FUpstream.Target()));
    } else {
      FUpstream.SetTarget(target);
    }
  }
  if (FUpstream.IsUp())
    it->second.Link->Notify(NOTIFY_LINK_UP, std::to_string(FUpstream.ConnectionNumber()));
  UpdateIdle();
}

void TGwConnector::ClientPacket(const std::string& client, pylox::TFSChannelData packet) {
  auto it = FClients.find(client);
  if (it == FClients.end()) {
    tolvik::LogMessageFmt("Packet of client %s, which has gone, dropped", client.c_str());
    return;
  }
  it->second.Sources.insert(packet.SourceId);
  Dispatch(FRelay.FromClient(client, std::move(packet)));
}

void TGwConnector::StrayPacket(const std::string& callerId, pylox::TFSChannelData packet) {
  // An application's connection renewed without "connect" is recognised by the manager that
  // sends through it, when exactly one client has that manager and every other client is known
  // to send under other source ids (copies of one program share their source id and manager
  // handles, and a packet given to the wrong one would reach the wrong channel); or when there
  // is one client.
  std::string client;
  std::vector<std::string> owners = FRelay.ClientsOfManager(packet.SourceId, packet.MgrHandle);
  std::erase_if(owners, [this](const std::string& c) { return FClients.count(c) == 0; });
  const bool othersMayOwn = std::any_of(FClients.begin(), FClients.end(), [&](const auto& entry) {
    return std::find(owners.begin(), owners.end(), entry.first) == owners.end() &&
           (entry.second.Sources.empty() || entry.second.Sources.count(packet.SourceId) > 0);
  });
  if (FClients.size() == 1) {
    client = FClients.begin()->first;
  } else if (owners.size() == 1 && !othersMayOwn) {
    client = owners.front();
  }
  if (client.empty()) {
    tolvik::LogWarning(
        tolvik::Format("Packet Cmd:%u Name:%s through a connection that never connected dropped",
                       packet.Cmd, packet.Name.c_str()));
    return;
  }
  tolvik::LogMessageFmt("Connection %s taken as client %s", callerId.c_str(), client.c_str());
  FFront->Adopt(callerId, client);
  ClientPacket(client, std::move(packet));
}

void TGwConnector::ClientGone(const std::string& client, std::uint64_t serial) {
  auto it = FClients.find(client);
  // A report about a link already replaced by a newer one of the same client is stale.
  if (it == FClients.end() || it->second.Serial != serial) return;
  tolvik::LogMessageFmt("Client %s gone", client.c_str());
  FFront->Forget(client);
  FClients.erase(it); // its thread has ended: this does not wait
  Dispatch(FRelay.ClientGone(client));
  UpdateIdle();
}

void TGwConnector::AgentPacket(const std::string& bytes) {
  pylox::TFSChannelData packet;
  try {
    packet = pylox::DecodePacket(bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    tolvik::LogWarning("Upstream message dropped: " + tolvik::ExceptionText(e));
    return;
  }
  Dispatch(FRelay.FromAgent(std::move(packet)));
}

void TGwConnector::LinkUp() {
  FRelay.LinkUp();
  const std::string number = std::to_string(FUpstream.ConnectionNumber());
  for (auto& [client, entry] : FClients)
    entry.Link->Notify(NOTIFY_LINK_UP, number);
}

void TGwConnector::LinkDown() {
  FBacklog.Clear();
  // Unlinks first, then the news: each application's calls go out in this order.
  Dispatch(FRelay.LinkDown());
  const std::string number = std::to_string(FUpstream.ConnectionNumber());
  for (auto& [client, entry] : FClients)
    entry.Link->Notify(NOTIFY_LINK_DOWN, number);
}

void TGwConnector::Dispatch(TOutput out) {
  for (TAddressed& item : out) {
    if (item.Side == TSide::Agent) {
      const std::vector<std::uint8_t> bytes = pylox::EncodePacket(item.Packet);
      // Built from pointer and size: one memcpy, where the iterator pair of another byte type
      // copied a megabyte packet byte by byte.
      if (FUpstream.Send(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        FBacklog.Add(bytes.size());
      } else {
        tolvik::LogMessageFmt("Link down: Cmd:%u Name:%s for the agent side dropped",
                              item.Packet.Cmd, item.Packet.Name.c_str());
      }
      continue;
    }
    auto it = FClients.find(item.Client);
    if (it == FClients.end()) {
      tolvik::LogMessageFmt("Cmd:%u Name:%s for client %s, which has gone, dropped",
                            item.Packet.Cmd, item.Packet.Name.c_str(), item.Client.c_str());
      continue;
    }
    it->second.Link->Read(std::move(item.Packet));
  }
}

void TGwConnector::UpdateIdle() {
  if (!FClients.empty()) {
    ++FIdleSerial; // a handler already queued finds it changed
    FIdleTimerActive = false;
    FIdleTimer.cancel();
  } else if (!FIdleTimerActive) {
    FIdleTimerActive = true;
    const unsigned serial = ++FIdleSerial;
    FIdleTimer.expires_after(std::chrono::seconds(FIdleSeconds));
    FIdleTimer.async_wait([this, serial](const boost::system::error_code& ec) {
      if (ec || serial != FIdleSerial) return;
      FIdleTimerActive = false;
      if (FClients.empty()) {
        tolvik::LogMessageFmt("No client for %d seconds", FIdleSeconds);
        if (OnIdle) OnIdle();
      }
    });
  }
}

} // namespace gateway
