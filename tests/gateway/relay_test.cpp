// The pairing rules as a table of scenarios: each step feeds one event to the relay and lists
// every packet it must send in answer, in order, with the address it must carry.
#include "gateway/relay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gateway::TAddressed;
using gateway::TRelay;
using gateway::TSide;
using pylox::TFSChannelData;

// The relay is built with this session id, while PacketOf gives every incoming packet
// "sender-session". The two must differ, because CheckPacket tells from them whether the relay
// wrote a packet itself or passed one on.
constexpr const char* kSession = "sid-1";
// Stands in for the Agent's process id. It is the source id on packets from the agent side and
// also the one expected on packets sent to it.
constexpr const char* kAgentSource = "4711";

// Selects the relay call that Feed makes: Client goes to FromClient, Agent to FromAgent, Gone to
// ClientGone, Up to LinkUp and Down to LinkDown.
enum class TKind { Client, Agent, Gone, Up, Down };

// One event for the relay. The default member values let Gone set just the client and let Up and
// Down set nothing beyond the kind.
struct TIn {
  TKind Kind = TKind::Up;
  std::string Client{}; // for Client and Gone
  std::uint32_t Mgr = 0;
  std::string Name{};
  std::uint32_t Cmd = 0;
  std::string Data{};
};

// One packet the relay must send. Mgr is the handle of the receiving manager, not of the sender:
// data from application manager 7 to agent manager 100 is listed with 100.
struct TOut {
  TSide Side;
  std::string Client;
  std::uint32_t Mgr;
  std::string Name;
  std::uint32_t Cmd;
  std::string Data;
};

// An empty Expect is a check too: the relay must then stay silent, since the number of packets is
// compared before their contents.
struct TStep {
  TIn In;
  std::vector<TOut> Expect;
};

// The steps of a scenario run in order on one relay, so a step relies on the channels and pairs
// left by those before it. Inserting or removing a step can change what later ones must expect.
struct TScenario {
  const char* Title;
  std::vector<TStep> Steps;
};

// Client packets carry the source id "src-" + client, agent packets the Agent's process id.
std::string SourceOf(TSide side, const std::string& client) {
  // For client "A" the result is "src-A"; for the agent side it is "4711" whatever client is
  // passed.
  return side == TSide::Client ? "src-" + client : kAgentSource;
}

// The helpers from here to ToAgent keep the table short. App, Agent, Gone, Up and Down make
// events, ToApp and ToAgent make expected packets, so in a row the direction can be read from the
// name.
TIn App(const std::string& client, std::uint32_t mgr, const std::string& name, std::uint32_t cmd,
        std::string data = {}) {
  return TIn{TKind::Client, client, mgr, name, cmd, std::move(data)};
}
TIn Agent(std::uint32_t mgr, const std::string& name, std::uint32_t cmd, std::string data = {}) {
  return TIn{TKind::Agent, "", mgr, name, cmd, std::move(data)};
}
TIn Gone(const std::string& client) {
  return TIn{TKind::Gone, client};
}
TIn Up() {
  return TIn{TKind::Up};
}
TIn Down() {
  return TIn{TKind::Down};
}
// The client id is part of the expected address because manager handles are unique only within a
// process: "A" and "B" both use handle 7 in several scenarios.
TOut ToApp(const std::string& client, std::uint32_t mgr, const std::string& name, std::uint32_t cmd,
           std::string data = {}) {
  return TOut{TSide::Client, client, mgr, name, cmd, std::move(data)};
}
TOut ToAgent(std::uint32_t mgr, const std::string& name, std::uint32_t cmd, std::string data = {}) {
  return TOut{TSide::Agent, "", mgr, name, cmd, std::move(data)};
}

// Meant for Client and Agent events, the two kinds for which Feed calls it; any kind other than
// Client would come out as an agent packet. Session "sender-session" and number 42 are marks that
// CheckPacket looks for, so a change to either has to be made there as well.
TFSChannelData PacketOf(const TIn& in) {
  TFSChannelData packet;
  const TSide side = in.Kind == TKind::Client ? TSide::Client : TSide::Agent;
  packet.SessionId = "sender-session";
  packet.SourceId = SourceOf(side, in.Client);
  packet.Name = in.Name;
  packet.MgrHandle = in.Mgr;
  packet.PacketNumber = 42;
  packet.Origin = side == TSide::Client ? pylox::oriClient : pylox::oriServer;
  packet.Cmd = in.Cmd;
  packet.Data.assign(in.Data.begin(), in.Data.end());
  return packet;
}

// Runs one event and returns what the relay wants sent. LinkUp returns nothing, so the table can
// list no packets for an Up step; links made after it show up in the answer to a later open.
std::vector<TAddressed> Feed(TRelay& relay, const TIn& in) {
  switch (in.Kind) {
  case TKind::Client:
    return relay.FromClient(in.Client, PacketOf(in));
  case TKind::Agent:
    return relay.FromAgent(PacketOf(in));
  case TKind::Gone:
    return relay.ClientGone(in.Client);
  case TKind::Up:
    relay.LinkUp();
    return {};
  case TKind::Down:
    return relay.LinkDown();
  }
  // Reached only by a value outside the enumeration, since each case above returns.
  return {};
}

// A packet the relay made itself carries the session, no number, the far end's origin and no
// payload; a forwarded one keeps everything of the sender's but the address.
void CheckPacket(const TOut& want, const TAddressed& got, const std::string& where) {
  // Adds the step and packet number to every failure reported below, as in "step 3 packet 2".
  SCOPED_TRACE(where);
  const TFSChannelData& p = got.Packet;
  EXPECT_EQ(got.Side, want.Side);
  EXPECT_EQ(got.Client, want.Client);
  EXPECT_EQ(p.MgrHandle, want.Mgr);
  // The source id must be the receiver's, even on forwarded data. When the agent side sends "ack"
  // to application A, the packet arrives with "src-A" and not with "4711".
  EXPECT_EQ(p.SourceId, SourceOf(want.Side, want.Client));
  EXPECT_EQ(p.Name, want.Name);
  EXPECT_EQ(p.Cmd, want.Cmd);
  // The string is built from the whole range of bytes, so the length is compared as well and a
  // zero byte would not end it early.
  EXPECT_EQ(std::string(p.Data.begin(), p.Data.end()), want.Data);
  // Whether forwarded or made by the relay, a packet to a client comes from the agent side.
  EXPECT_EQ(p.Origin, want.Side == TSide::Client ? pylox::oriServer : pylox::oriClient);
  // The command alone decides this, because in the table data is the only command expected to pass
  // through. The LINK, UNLINK and INSTANCE packets are made by the relay. A scenario that expects
  // another command to be forwarded needs this line changed too.
  const bool forwarded = want.Cmd == VC_CMD_DATA;
  EXPECT_EQ(p.SessionId, forwarded ? "sender-session" : kSession);
  // Forwarded data keeps the sender's 42, and a packet of the relay's own has 0.
  EXPECT_EQ(p.PacketNumber, forwarded ? 42u : 0u);
}

// The table shows fixed orders. A new pair gives LINK to the agent side first, then to the
// application. An application finding all agent channels of its name taken waits, and INSTANCE
// goes to an open one: with 100 serving A, B's open yields INSTANCE to 100, and the agent's open
// of 101 then links B. When A goes, all its UNLINKs come first; only then is the freed 100 linked
// to the waiting B. The static local is built once, so references into it stay valid for all
// tests.
const std::vector<TScenario>& Scenarios() {
  static const std::vector<TScenario> scenarios = {
      {"application opens first, then the agent side",
       {{Up(), {}},
        {App("A", 7, "print", VC_CMD_OPEN), {}},
        {Agent(100, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}}}},
      {"agent side opens first, then the application",
       {{Up(), {}},
        {Agent(100, "print", VC_CMD_OPEN), {}},
        {App("A", 7, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}}}},
      {"names pair only with the same name",
       {{Up(), {}},
        {Agent(100, "scan", VC_CMD_OPEN), {}},
        {App("A", 7, "print", VC_CMD_OPEN), {}},
        {App("A", 7, "Scan", VC_CMD_OPEN), {}},
        {App("A", 7, "scan", VC_CMD_OPEN),
         {ToAgent(100, "scan", VC_CMD_LINK), ToApp("A", 7, "scan", VC_CMD_LINK)}}}},
      {"data both ways is re-addressed to the receiving manager",
       {{Up(), {}},
        {Agent(100, "print", VC_CMD_OPEN), {}},
        {App("A", 7, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}},
        {App("A", 7, "print", VC_CMD_DATA, "job"), {ToAgent(100, "print", VC_CMD_DATA, "job")}},
        {Agent(100, "print", VC_CMD_DATA, "ack"), {ToApp("A", 7, "print", VC_CMD_DATA, "ack")}},
        {App("A", 7, "print", VC_CMD_DATA, ""), {ToAgent(100, "print", VC_CMD_DATA, "")}}}},
      {"data before the link is dropped, not kept for later",
       {{Up(), {}},
        {App("A", 7, "print", VC_CMD_OPEN), {}},
        {App("A", 7, "print", VC_CMD_DATA, "early"), {}},
        {Agent(100, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}},
        {Agent(100, "print", VC_CMD_DATA, "x"), {ToApp("A", 7, "print", VC_CMD_DATA, "x")}}}},
      {"the application closes: the agent side is unlinked and serves the next one",
       {{Up(), {}},
        {Agent(100, "print", VC_CMD_OPEN), {}},
        {App("A", 7, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}},
        {App("A", 7, "print", VC_CMD_CLOSE), {ToAgent(100, "print", VC_CMD_UNLINK)}},
        {App("A", 7, "print", VC_CMD_DATA, "late"), {}},
        {App("B", 3, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("B", 3, "print", VC_CMD_LINK)}}}},
      {"the agent side closes: the application is unlinked and waits for the next open",
       {{Up(), {}},
        {Agent(100, "print", VC_CMD_OPEN), {}},
        {App("A", 7, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}},
        {Agent(100, "print", VC_CMD_CLOSE), {ToApp("A", 7, "print", VC_CMD_UNLINK)}},
        {Agent(100, "print", VC_CMD_DATA, "late"), {}},
        {Agent(101, "print", VC_CMD_OPEN),
         {ToAgent(101, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}}}},
      {"the agent side closes while another of its channels is free: the application moves there",
       {{Up(), {}},
        {Agent(100, "print", VC_CMD_OPEN), {}},
        {App("A", 7, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}},
        {Agent(101, "print", VC_CMD_OPEN), {}},
        {Agent(100, "print", VC_CMD_CLOSE),
         {ToApp("A", 7, "print", VC_CMD_UNLINK), ToAgent(101, "print", VC_CMD_LINK),
          ToApp("A", 7, "print", VC_CMD_LINK)}}}},
      {"an application whose agent channel closes asks for a further instance when all are taken",
       {{Up(), {}},
        {Agent(100, "print", VC_CMD_OPEN), {}},
        {App("A", 7, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}},
        {App("B", 7, "print", VC_CMD_OPEN), {ToAgent(100, "print", VC_CMD_INSTANCE)}},
        {Agent(101, "print", VC_CMD_OPEN),
         {ToAgent(101, "print", VC_CMD_LINK), ToApp("B", 7, "print", VC_CMD_LINK)}},
        {Agent(100, "print", VC_CMD_CLOSE),
         {ToApp("A", 7, "print", VC_CMD_UNLINK), ToAgent(101, "print", VC_CMD_INSTANCE)}},
        {Agent(102, "print", VC_CMD_OPEN),
         {ToAgent(102, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}}}},
      {"second and third applications get further instances",
       {{Up(), {}},
        {Agent(100, "print", VC_CMD_OPEN), {}},
        {App("A", 7, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}},
        {App("B", 7, "print", VC_CMD_OPEN), {ToAgent(100, "print", VC_CMD_INSTANCE)}},
        {App("C", 9, "print", VC_CMD_OPEN), {ToAgent(100, "print", VC_CMD_INSTANCE)}},
        {Agent(101, "print", VC_CMD_OPEN),
         {ToAgent(101, "print", VC_CMD_LINK), ToApp("B", 7, "print", VC_CMD_LINK)}},
        {Agent(102, "print", VC_CMD_OPEN),
         {ToAgent(102, "print", VC_CMD_LINK), ToApp("C", 9, "print", VC_CMD_LINK)}},
        // Two processes with the same manager handle stay apart.
        {App("B", 7, "print", VC_CMD_DATA, "b"), {ToAgent(101, "print", VC_CMD_DATA, "b")}},
        {Agent(100, "print", VC_CMD_DATA, "a"), {ToApp("A", 7, "print", VC_CMD_DATA, "a")}}}},
      {"applications that opened before the agent side ask for instances once it opens",
       {{App("A", 7, "print", VC_CMD_OPEN), {}},
        {Up(), {}},
        {App("B", 7, "print", VC_CMD_OPEN), {}},
        {App("C", 2, "print", VC_CMD_OPEN), {}},
        {App("C", 2, "scan", VC_CMD_OPEN), {}},
        {Agent(100, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK),
          ToAgent(100, "print", VC_CMD_INSTANCE), ToAgent(100, "print", VC_CMD_INSTANCE)}},
        {Agent(101, "print", VC_CMD_OPEN),
         {ToAgent(101, "print", VC_CMD_LINK), ToApp("B", 7, "print", VC_CMD_LINK)}},
        {Agent(102, "print", VC_CMD_OPEN),
         {ToAgent(102, "print", VC_CMD_LINK), ToApp("C", 2, "print", VC_CMD_LINK)}}}},
      {"the link drops: applications are unlinked and linked again to the new agent side",
       {{Up(), {}},
        {Agent(100, "print", VC_CMD_OPEN), {}},
        {App("A", 7, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}},
        {App("B", 2, "print", VC_CMD_OPEN), {ToAgent(100, "print", VC_CMD_INSTANCE)}},
        {Down(), {ToApp("A", 7, "print", VC_CMD_UNLINK)}},
        {App("A", 7, "print", VC_CMD_DATA, "lost"), {}},
        {Agent(100, "print", VC_CMD_DATA, "stale"), {}},
        {Up(), {}},
        {Agent(300, "print", VC_CMD_OPEN),
         {ToAgent(300, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK),
          ToAgent(300, "print", VC_CMD_INSTANCE)}},
        {Agent(301, "print", VC_CMD_OPEN),
         {ToAgent(301, "print", VC_CMD_LINK), ToApp("B", 2, "print", VC_CMD_LINK)}}}},
      {"a client process goes: its peers are unlinked and serve those waiting",
       {{Up(), {}},
        {Agent(100, "print", VC_CMD_OPEN), {}},
        {Agent(101, "scan", VC_CMD_OPEN), {}},
        {App("A", 7, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}},
        {App("A", 7, "scan", VC_CMD_OPEN),
         {ToAgent(101, "scan", VC_CMD_LINK), ToApp("A", 7, "scan", VC_CMD_LINK)}},
        {App("A", 8, "print", VC_CMD_OPEN), {ToAgent(100, "print", VC_CMD_INSTANCE)}},
        {App("B", 1, "print", VC_CMD_OPEN), {ToAgent(100, "print", VC_CMD_INSTANCE)}},
        {Gone("A"),
         {ToAgent(100, "print", VC_CMD_UNLINK), ToAgent(101, "scan", VC_CMD_UNLINK),
          ToAgent(100, "print", VC_CMD_LINK), ToApp("B", 1, "print", VC_CMD_LINK)}},
        {Gone("A"), {}}}},
      {"unknown managers and channels are dropped",
       {{Up(), {}},
        {Agent(100, "print", VC_CMD_OPEN), {}},
        {Agent(999, "print", VC_CMD_DATA, "x"), {}},
        {Agent(100, "scan", VC_CMD_CLOSE), {}},
        {App("A", 7, "print", VC_CMD_DATA, "x"), {}},
        {App("A", 7, "print", VC_CMD_CLOSE), {}},
        {App("A", 7, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}},
        {App("A", 8, "print", VC_CMD_DATA, "x"), {}}}},
      {"status replies and relay commands are not passed on",
       {{Up(), {}},
        {Agent(100, "print", VC_CMD_OPEN), {}},
        {App("A", 7, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}},
        {App("A", 7, "print", VC_CMD_STATUS, "\x06"), {}},
        {Agent(100, "print", VC_CMD_STATUS, "\x06"), {}},
        {App("A", 7, "print", VC_CMD_LINK), {}},
        {Agent(100, "print", VC_CMD_UNLINK), {}},
        {Agent(100, "print", VC_CMD_INSTANCE), {}},
        {Agent(0, "", VC_CMD_INTERNAL, "{}"), {}},
        {Agent(100, "print", VC_CMD_EVENT, "\x06"), {}},
        {App("A", 7, "print", 77), {}}}},
      {"an open repeated by its owner tells it again where it stands",
       {{Up(), {}},
        {Agent(100, "print", VC_CMD_OPEN), {}},
        {App("A", 7, "print", VC_CMD_OPEN),
         {ToAgent(100, "print", VC_CMD_LINK), ToApp("A", 7, "print", VC_CMD_LINK)}},
        {App("A", 7, "print", VC_CMD_OPEN), {ToApp("A", 7, "print", VC_CMD_LINK)}},
        {App("A", 7, "print", VC_CMD_DATA, "y"), {ToAgent(100, "print", VC_CMD_DATA, "y")}}}},
  };
  return scenarios;
}

// The parameter is an index into Scenarios(), so gtest names the cases by number; the title
// reaches a failure message through SCOPED_TRACE. New scenarios added at the end keep the numbers
// of the others.
class RelayScenario : public testing::TestWithParam<std::size_t> {};

TEST_P(RelayScenario, SendsExactlyTheExpectedPackets) {
  const TScenario& scenario = Scenarios()[GetParam()];
  SCOPED_TRACE(scenario.Title);
  // Each scenario gets a relay of its own, so no channel or link state carries over from one to
  // the next.
  TRelay relay(kSession);
  for (std::size_t s = 0; s < scenario.Steps.size(); ++s) {
    const TStep& step = scenario.Steps[s];
    std::vector<TAddressed> got = Feed(relay, step.In);
    const std::string where = "step " + std::to_string(s + 1);
    // An assertion that ends the test here, for two reasons: the loop below indexes both lists by
    // the same i, and after a wrong answer the state for the later steps could not be relied on.
    ASSERT_EQ(got.size(), step.Expect.size()) << where;
    for (std::size_t i = 0; i < got.size(); ++i)
      CheckPacket(step.Expect[i], got[i], where + " packet " + std::to_string(i + 1));
  }
}

// The end of Range is exclusive, so the indexes run from 0 to the last scenario and a new table
// entry is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Table, RelayScenario, testing::Range<std::size_t>(0, Scenarios().size()));

// ClientsOfManager is asked with a source id and a manager handle and answers with client ids. The
// test feeds opens from two clients that share handle 7, then lets B use A's source id, to show
// that the lookup goes by the source id in the packet and not by the client id.
TEST(Relay, TellsWhichClientsUseAManager) {
  TRelay relay(kSession);
  relay.LinkUp();
  // A opens two channels through one manager, yet the lookup must name A once: the result is a
  // list of clients, not of channels.
  TIn a = App("A", 7, "print", VC_CMD_OPEN);
  TIn a2 = App("A", 7, "scan", VC_CMD_OPEN);
  TIn b = App("B", 7, "print", VC_CMD_OPEN);
  relay.FromClient("A", PacketOf(a));
  relay.FromClient("A", PacketOf(a2));
  EXPECT_EQ(relay.ClientsOfManager("src-A", 7), std::vector<std::string>{"A"});
  relay.FromClient("B", PacketOf(b));
  // Same handle, but each process has its own source id here.
  EXPECT_EQ(relay.ClientsOfManager("src-B", 7), std::vector<std::string>{"B"});
  // The source id is known but handle 8 was never used with it, so both parts of the key have to
  // match.
  EXPECT_TRUE(relay.ClientsOfManager("src-A", 8).empty());

  // B's earlier packet is reused with A's source id and a new channel name. FromClient still gets
  // "B" as the sender, so source "src-A" with handle 7 now belongs to two clients, and the answer
  // must list both, A before B.
  TFSChannelData sameSource = PacketOf(b);
  sameSource.SourceId = "src-A";
  sameSource.Name = "other";
  relay.FromClient("B", sameSource);
  EXPECT_EQ(relay.ClientsOfManager("src-A", 7), (std::vector<std::string>{"A", "B"}));
  // Four opens with distinct owner, manager and name: print and scan from A, print and other from
  // B. The link is up but no agent channel was opened, so none of them is paired.
  EXPECT_EQ(relay.ChannelCount(TSide::Client), 4u);
  EXPECT_EQ(relay.PairCount(), 0u);
}

} // namespace
