#include "gateway/relay.h"

#include "runtime/log.h"

#include <algorithm>
#include <utility>

namespace gateway {

using pylox::TFSChannelData;

namespace {

const char* SideName(TSide side) {
  return side == TSide::Client ? "client" : "agent";
}

std::string ClientText(const std::string& client) {
  return client.empty() ? std::string() : " " + client;
}

} // namespace

TRelay::TRelay(std::string sessionId) : FSessionId(std::move(sessionId)) {}

TOutput TRelay::FromClient(const std::string& client, TFSChannelData packet) {
  TKey key{client, packet.MgrHandle, packet.Name};
  switch (packet.Cmd) {
  case VC_CMD_OPEN:
    return Open(FClientEnds, TSide::Client, std::move(key), packet);
  case VC_CMD_CLOSE:
  case VC_CMD_DATA: {
    auto it = FClientEnds.find(key);
    if (it == FClientEnds.end()) {
      tolvik::LogMessageFmt("Dropped Cmd:%u from unknown channel Client:%s Mgr:$%.8x Name:%s",
                            packet.Cmd, client.c_str(), packet.MgrHandle, packet.Name.c_str());
      return {};
    }
    if (packet.Cmd == VC_CMD_CLOSE) return Close(FClientEnds, it);
    return Forward(&it->second, std::move(packet));
  }
  default:
    // Status replies answer nobody here (the relay asks for none; passing one on would make the
    // peer answer with its own, for ever), and the rest are commands only a relay sends.
    tolvik::LogMessageFmt("Not forwarded: Cmd:%u from Client:%s Mgr:$%.8x Name:%s", packet.Cmd,
                          client.c_str(), packet.MgrHandle, packet.Name.c_str());
    return {};
  }
}

TOutput TRelay::FromAgent(TFSChannelData packet) {
  TKey key{"", packet.MgrHandle, packet.Name};
  switch (packet.Cmd) {
  case VC_CMD_OPEN:
    return Open(FAgentEnds, TSide::Agent, std::move(key), packet);
  case VC_CMD_CLOSE:
  case VC_CMD_DATA: {
    auto it = FAgentEnds.find(key);
    if (it == FAgentEnds.end()) {
      tolvik::LogMessageFmt("Dropped Cmd:%u from unknown agent channel Mgr:$%.8x Name:%s",
                            packet.Cmd, packet.MgrHandle, packet.Name.c_str());
      return {};
    }
    if (packet.Cmd == VC_CMD_CLOSE) return Close(FAgentEnds, it);
    return Forward(&it->second, std::move(packet));
  }
  case VC_CMD_INTERNAL:
    tolvik::LogMessageFmt("Agent announcement SessionId:%s SourceId:%s", packet.SessionId.c_str(),
                          packet.SourceId.c_str());
    return {};
  default:
    tolvik::LogMessageFmt("Not forwarded: Cmd:%u from agent Mgr:$%.8x Name:%s", packet.Cmd,
                          packet.MgrHandle, packet.Name.c_str());
    return {};
  }
}

TOutput TRelay::ClientGone(const std::string& client) {
  TOutput out;
  auto first = FClientEnds.lower_bound(TKey{client, 0, ""});
  auto last = first;
  std::vector<TEnd*> freed;
  for (; last != FClientEnds.end() && last->first.Client == client; ++last) {
    TEnd& end = last->second;
    tolvik::LogMessageFmt("Gone: Client:%s Mgr:$%.8x Name:%s", client.c_str(), end.Key.Mgr,
                          end.Key.Name.c_str());
    if (end.Peer == nullptr) continue;
    freed.push_back(end.Peer);
    Unlink(end, out);
  }
  // All of the client's channels go before the freed agent channels are offered again, so none
  // of them is offered to another channel of the same client.
  FClientEnds.erase(first, last);
  for (TEnd* agent : freed)
    PairAgent(*agent, out);
  return out;
}

void TRelay::LinkUp() {
  FLinkUp = true;
}

TOutput TRelay::LinkDown() {
  FLinkUp = false;
  TOutput out;
  for (auto& [key, end] : FAgentEnds) {
    if (end.Peer != nullptr) Unlink(end, out);
  }
  FAgentEnds.clear();
  for (auto& [key, end] : FClientEnds)
    end.InstanceRequested = false;
  return out;
}

std::vector<std::string> TRelay::ClientsOfManager(const std::string& sourceId,
                                                  std::uint32_t mgr) const {
  std::vector<std::string> clients;
  for (const auto& [key, end] : FClientEnds) {
    if (key.Mgr != mgr || end.SourceId != sourceId) continue;
    if (clients.empty() || clients.back() != key.Client) clients.push_back(key.Client);
  }
  return clients;
}

std::size_t TRelay::ChannelCount(TSide side) const {
  return side == TSide::Client ? FClientEnds.size() : FAgentEnds.size();
}

std::size_t TRelay::PairCount() const {
  std::size_t pairs = 0;
  for (const auto& [key, end] : FClientEnds)
    if (end.Peer != nullptr) ++pairs;
  return pairs;
}

TOutput TRelay::Open(TEnds& ends, TSide side, TKey key, const TFSChannelData& packet) {
  TOutput out;
  auto it = ends.find(key);
  if (it != ends.end()) {
    // The owner announces a channel it already announced (it may have reconnected): it learns
    // again where it stands, and nothing else changes.
    TEnd& end = it->second;
    tolvik::LogMessageFmt("Open again: %s Mgr:$%.8x Name:%s", SideName(side), key.Mgr,
                          key.Name.c_str());
    end.SourceId = packet.SourceId;
    if (end.Peer != nullptr) {
      Emit(end, VC_CMD_LINK, out);
    } else if (side == TSide::Client) {
      PairClient(end, out);
    } else {
      PairAgent(end, out);
    }
    return out;
  }
  TEnd& end = ends[key];
  end.Side = side;
  end.Key = std::move(key);
  end.SourceId = packet.SourceId;
  end.Serial = ++FSerial;
  tolvik::LogMessageFmt("Opened: %s%s Mgr:$%.8x Source:%s Name:%s", SideName(side),
                        ClientText(end.Key.Client).c_str(), end.Key.Mgr, end.SourceId.c_str(),
                        end.Key.Name.c_str());
  if (side == TSide::Client) {
    PairClient(end, out);
  } else {
    PairAgent(end, out);
  }
  return out;
}

TOutput TRelay::Close(TEnds& ends, TEnds::iterator it) {
  TOutput out;
  TEnd& end = it->second;
  tolvik::LogMessageFmt("Closed: %s%s Mgr:$%.8x Name:%s", SideName(end.Side),
                        ClientText(end.Key.Client).c_str(), end.Key.Mgr, end.Key.Name.c_str());
  TEnd* peer = end.Peer;
  if (peer != nullptr) Unlink(end, out);
  ends.erase(it);
  if (peer == nullptr) return out;
  // The peer stays open and is free again: it serves whoever waits for its name.
  if (peer->Side == TSide::Client) {
    PairClient(*peer, out);
  } else {
    PairAgent(*peer, out);
  }
  return out;
}

TOutput TRelay::Forward(TEnd* from, TFSChannelData packet) {
  TOutput out;
  TEnd* to = from->Peer;
  if (to == nullptr) {
    // A channel reads and writes only while linked; whatever it sends before is nobody's.
    tolvik::LogMessageFmt("Dropped Cmd:%u on unlinked channel: %s Mgr:$%.8x Name:%s", packet.Cmd,
                          SideName(from->Side), from->Key.Mgr, from->Key.Name.c_str());
    return out;
  }
  packet.MgrHandle = to->Key.Mgr;
  packet.SourceId = to->SourceId;
  out.push_back(TAddressed{to->Side, to->Key.Client, std::move(packet)});
  return out;
}

void TRelay::Link(TEnd& client, TEnd& agent, TOutput& out) {
  client.Peer = &agent;
  agent.Peer = &client;
  client.InstanceRequested = false;
  tolvik::LogMessageFmt("Linked: Client:%s Mgr:$%.8x with agent Mgr:$%.8x Name:%s",
                        client.Key.Client.c_str(), client.Key.Mgr, agent.Key.Mgr,
                        client.Key.Name.c_str());
  // The agent side first: whatever the client sends once it is linked goes up the link after it.
  Emit(agent, VC_CMD_LINK, out);
  Emit(client, VC_CMD_LINK, out);
}

void TRelay::Unlink(TEnd& end, TOutput& out) {
  TEnd* peer = end.Peer;
  end.Peer = nullptr;
  peer->Peer = nullptr;
  peer->InstanceRequested = false;
  // Only the end that stays is told: the other one closed or can no longer be reached.
  Emit(*peer, VC_CMD_UNLINK, out);
}

void TRelay::PairClient(TEnd& client, TOutput& out) {
  if (TEnd* agent = Oldest(FAgentEnds, client.Key.Name, false)) {
    Link(client, *agent, out);
    return;
  }
  if (client.InstanceRequested || !FLinkUp) return;
  // Every agent channel of this name is taken: the manager that owns the first of them is asked
  // for one more; the channel it opens comes back as an open and is paired then.
  if (TEnd* owner = Oldest(FAgentEnds, client.Key.Name, true)) {
    client.InstanceRequested = true;
    tolvik::LogMessageFmt("Instance requested: agent Mgr:$%.8x Name:%s for Client:%s",
                          owner->Key.Mgr, owner->Key.Name.c_str(), client.Key.Client.c_str());
    Emit(*owner, VC_CMD_INSTANCE, out);
  }
}

void TRelay::PairAgent(TEnd& agent, TOutput& out) {
  TEnd* client = Oldest(FClientEnds, agent.Key.Name, false);
  if (client == nullptr) return;
  Link(*client, agent, out);
  // Those still waiting for the name found no agent channel of it when they opened (or lost
  // theirs with the link): now that one exists, each asks for an instance of its own.
  std::vector<TEnd*> waiting;
  for (auto& [key, end] : FClientEnds)
    if (key.Name == agent.Key.Name && end.Peer == nullptr && !end.InstanceRequested)
      waiting.push_back(&end);
  std::sort(waiting.begin(), waiting.end(),
            [](const TEnd* a, const TEnd* b) { return a->Serial < b->Serial; });
  for (TEnd* end : waiting)
    PairClient(*end, out);
}

TRelay::TEnd* TRelay::Oldest(TEnds& ends, const std::string& name, bool paired) {
  TEnd* found = nullptr;
  for (auto& [key, end] : ends) {
    if (key.Name != name || (end.Peer != nullptr) != paired) continue;
    if (found == nullptr || end.Serial < found->Serial) found = &end;
  }
  return found;
}

void TRelay::Emit(const TEnd& to, std::uint32_t cmd, TOutput& out) const {
  TFSChannelData packet;
  packet.SessionId = FSessionId;
  packet.SourceId = to.SourceId;
  packet.Name = to.Key.Name;
  packet.MgrHandle = to.Key.Mgr;
  packet.PacketNumber = 0;
  // Made on behalf of the far end, so it carries the far end's origin.
  packet.Origin = to.Side == TSide::Client ? pylox::oriServer : pylox::oriClient;
  packet.Cmd = cmd;
  out.push_back(TAddressed{to.Side, to.Key.Client, std::move(packet)});
}

} // namespace gateway
