// The pairing rules of the gateway connector: which channel of an application is joined to which
// channel at the Agent's end, and which packets go where. Packets in, addressed packets out; no
// sockets, no RPC, no threads. docs/relay.md describes the same rules for a peer to follow.
#pragma once

#include "channels/common.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace gateway {

// The two ends the relay joins: the application processes of the session ("client side", each
// reached through its own RPC server) and the one upstream link to the Agent ("agent side").
enum class TSide { Client, Agent };

// One packet the caller has to deliver. Its MgrHandle, SourceId and Name already address the
// receiving manager and channel.
struct TAddressed {
  TSide Side = TSide::Agent;
  std::string Client; // the client's process id text; empty for the agent side
  pylox::TFSChannelData Packet;
};
using TOutput = std::vector<TAddressed>;

class TRelay {
public:
  // sessionId goes into the SessionId of the packets the relay makes itself (link, unlink,
  // instance request).
  explicit TRelay(std::string sessionId);
  TRelay(const TRelay&) = delete;
  TRelay& operator=(const TRelay&) = delete;

  // A packet a manager of client process `client` sent.
  TOutput FromClient(const std::string& client, pylox::TFSChannelData packet);
  // A packet that came down the upstream link.
  TOutput FromAgent(pylox::TFSChannelData packet);
  // The client process has gone: its channels are dropped and their peers unlinked.
  TOutput ClientGone(const std::string& client);
  // The upstream link is up / has gone. Going down unlinks every client channel and forgets the
  // agent side, whose managers belong to a connection that no longer exists.
  void LinkUp();
  TOutput LinkDown();

  bool LinkIsUp() const { return FLinkUp; }
  // The clients that have a channel open in a manager with this source id and handle.
  std::vector<std::string> ClientsOfManager(const std::string& sourceId, std::uint32_t mgr) const;
  std::size_t ChannelCount(TSide side) const;
  std::size_t PairCount() const;

private:
  // A channel is known by its owner (client process, or "" for the agent side), its manager
  // handle and its name: handles are unique within one process only.
  struct TKey {
    std::string Client;
    std::uint32_t Mgr = 0;
    std::string Name;
    auto operator<=>(const TKey&) const = default;
  };
  struct TEnd {
    TSide Side = TSide::Client;
    TKey Key;
    std::string SourceId;
    std::uint64_t Serial = 0;       // order of opening: the longest waiting end is served first
    TEnd* Peer = nullptr;           // the paired end at the other side
    bool InstanceRequested = false; // a client end that asked the agent side for an instance
  };
  using TEnds = std::map<TKey, TEnd>;

  TOutput Open(TEnds& ends, TSide side, TKey key, const pylox::TFSChannelData& packet);
  TOutput Close(TEnds& ends, TEnds::iterator it);
  TOutput Forward(TEnd* from, pylox::TFSChannelData packet);
  void Link(TEnd& client, TEnd& agent, TOutput& out);
  void Unlink(TEnd& end, TOutput& out);
  // A client end without peer: a free agent end of its name, else an instance request.
  void PairClient(TEnd& client, TOutput& out);
  // An agent end without peer: the longest waiting client end of its name.
  void PairAgent(TEnd& agent, TOutput& out);
  TEnd* Oldest(TEnds& ends, const std::string& name, bool paired);
  void Emit(const TEnd& to, std::uint32_t cmd, TOutput& out) const;

  std::string FSessionId;
  TEnds FClientEnds;
  TEnds FAgentEnds;
  std::uint64_t FSerial = 0;
  bool FLinkUp = false;
};

} // namespace gateway
