/*
 * Checks the registry that gives the channel managers of one source a common connector, together
 * with the connector base class. The fixture puts a factory into the process-wide registry, so the
 * first registration for a source builds a fake connector whose start and activity the test
 * controls. Connection events raised on the fake travel through the registry to the managers'
 * event callback, which files them by manager handle in a global map; packets going out end up
 * decoded in the fake's own list. That map is not emptied between tests, which works because each
 * manager gets a handle of its own. The check thread tests and the identity test use fakes
 * directly, without registering a manager.
 */
#include "channels/connector.h"
#include "channels/connector_registry.h"
#include "support/capture_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

using namespace pylox;
using testing_support::LogCapture;

namespace {

// A connector under the test's control; what it was asked to send is kept.
class TFakeConnector : public TChannelsConnector {
public:
  static inline std::atomic<int> Created{0};
  static inline std::atomic<int> Destroyed{0};

  TFakeConnector() { ++Created; }
  ~TFakeConnector() override { ++Destroyed; }

  // The exchange clears the flag before the event is raised, so one request gives one event even
  // if raising it leads to another question about the state.
  bool GetActive() override {
    // An event of the connection that lands while a manager registers.
    if (OpenWhileAsked.exchange(false)) DoConnectionOpen("during-registration");
    return Active.load();
  }
  // Decodes at once, because the buffer belongs to the caller and may be gone after the return.
  // Answers 0 for each packet, so a manager sees its write succeed.
  std::int32_t Write(VC_HANDLE mgr, const void* buffer, std::int32_t len) override {
    std::lock_guard lock(Lock);
    Written.push_back({mgr, DecodePacket(buffer, static_cast<std::size_t>(len))});
    return 0;
  }
  // Counts the call before waiting at the gate, so a second start would show even while the first
  // is held. A default gate has no shared state and is skipped; the base class start runs after
  // the gate opens.
  void Start() override {
    ++Starts;
    if (StartGate.valid()) StartGate.wait();
    TChannelsConnector::Start();
  }
  // Counts in place of the base class check, so a test can tell whether the check thread came by.
  void CheckConnection() override { ++Checks; }

  using TChannelsConnector::DoConnectionClosed;
  using TChannelsConnector::DoConnectionOpen;
  using TChannelsConnector::DoDataAvailable;

  std::atomic<bool> Active{false};
  std::atomic<bool> OpenWhileAsked{false};
  std::atomic<int> Starts{0};
  std::atomic<int> Checks{0};
  // Copied in by the factory before anyone else has the connector, since the member itself has no
  // lock.
  std::shared_future<void> StartGate;
  std::mutex Lock;
  std::vector<std::pair<VC_HANDLE, TFSChannelData>> Written;
};

std::mutex gEventsLock;
// Pairs of channel handle and event in order of arrival. Handle 0 marks an event of the manager
// itself.
std::map<VC_HANDLE, std::vector<std::pair<std::int32_t, std::int32_t>>> gEvents;

// May run on a thread of the test's own as well as on the main one, hence the lock. Events that
// carry data would fail the test here.
std::int32_t SOLVANTA_STDCALL RecordEvent(VC_HANDLE mgr, std::int32_t handle, std::int32_t event,
                                          const void* buffer, std::int32_t len) {
  std::lock_guard lock(gEventsLock);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(len, 0);
  gEvents[mgr].push_back({handle, event});
  return 0;
}

// Returns a copy, so the caller can compare it without the lock. A manager without events yields
// an empty list, on which back() must not be called.
std::vector<std::pair<std::int32_t, std::int32_t>> EventsOf(VC_HANDLE mgr) {
  std::lock_guard lock(gEventsLock);
  return gEvents[mgr];
}

class ConnectorTest : public ::testing::Test {
protected:
  void SetUp() override {
    FRegistry = &GetChannelsConnectorMgr();
    // The registry outlives the fixture, so each SetUp replaces the factory of the test before
    // with one bound to this fixture.
    FRegistry->SetConnectorFactory([this] {
      auto connector = std::make_shared<TFakeConnector>();
      // The settings are taken when a connector is built. Changing FNextActive or FNextGate later
      // affects connectors still to come, not those already made.
      connector->Active = FNextActive;
      connector->StartGate = FNextGate;
      std::lock_guard lock(FMade);
      FConnectors.push_back(connector);
      return connector;
    });
  }
  // Managers leave the registry before they are destroyed. A test may have unregistered some
  // itself, as doing it twice changes nothing.
  void TearDown() override {
    for (auto& m : FManagers) {
      FRegistry->UnregisterChannelMgr(*m);
      m->Destroy();
    }
  }

  // Creates the manager without registering it, so a test can choose the moment and the thread for
  // that.
  std::shared_ptr<TChannelMgr> NewManager(const std::string& source) {
    auto mgr = TChannelMgr::Create(source, "");
    mgr->SetChannelInitEvent(RecordEvent);
    FManagers.push_back(mgr);
    return mgr;
  }
  // Needs a registered manager. The reference stays good after the local pointer is gone, because
  // the registry and FConnectors hold the connector too; the cast fits because the factory makes
  // nothing but fakes.
  TFakeConnector& ConnectorOf(const TChannelMgr& mgr) {
    auto c = FRegistry->GetConnector(mgr);
    EXPECT_NE(c, nullptr);
    return static_cast<TFakeConnector&>(*c);
  }

  TChannelsConnectorMgr* FRegistry = nullptr;
  bool FNextActive = false;
  std::shared_future<void> FNextGate;
  std::mutex FMade;
  std::vector<std::shared_ptr<TFakeConnector>> FConnectors;
  std::vector<std::shared_ptr<TChannelMgr>> FManagers;
};

} // namespace

TEST_F(ConnectorTest, ManagersOfOneSourceShareOneConnectorUntilTheLastLeaves) {
  LogCapture log;
  auto first = NewManager("shared-src");
  auto second = NewManager("shared-src");
  std::promise<void> release;
  // Has to be set before the registrations, as the factory copies the gate into the connector it
  // builds.
  FNextGate = release.get_future().share();
  // Both register at once while the connector is still starting.
  auto a = std::async(std::launch::async, [&] { FRegistry->RegisterChannelMgr(*first); });
  auto b = std::async(std::launch::async, [&] { FRegistry->RegisterChannelMgr(*second); });
  // Gives both calls time to arrive while the gate is shut. If one comes later the expectations
  // still hold, but the overlap is then not covered.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  a.get();
  b.get();

  ASSERT_EQ(FConnectors.size(), 1u);
  EXPECT_EQ(FConnectors[0]->Starts, 1);
  EXPECT_TRUE(FConnectors[0]->Started());
  EXPECT_EQ(log.Main->Count("Create connector for Source:shared-src"), 1);
  EXPECT_EQ(FRegistry->GetConnector(*first), FRegistry->GetConnector(*second));
  EXPECT_EQ(FConnectors[0]->SourceId(), "shared-src");

  // The fixture's own strong references must go first. From then on the weak pointer tells whether
  // the registry still keeps the connector alive.
  std::weak_ptr<TFakeConnector> connector = FConnectors[0];
  FConnectors.clear();
  FRegistry->UnregisterChannelMgr(*first);
  EXPECT_FALSE(connector.expired());
  EXPECT_NE(FRegistry->GetConnector(*second), nullptr);
  FRegistry->UnregisterChannelMgr(*second);
  EXPECT_TRUE(connector.expired());
  EXPECT_EQ(FRegistry->GetConnector(*second), nullptr);
  FRegistry->UnregisterChannelMgr(*second); // never registered any more: nothing changes
}

TEST_F(ConnectorTest, ConnectedEventsReachTheManagersInRegistrationOrder) {
  auto m1 = NewManager("events-src");
  auto m2 = NewManager("events-src");
  FRegistry->RegisterChannelMgr(*m1);
  FRegistry->RegisterChannelMgr(*m2);
  FRegistry->RegisterChannelMgr(*m2); // no duplicates
  auto& connector = ConnectorOf(*m1);
  connector.DoConnectionOpen("conn-1");
  connector.DoConnectionClosed("conn-1");
  using Events = std::vector<std::pair<std::int32_t, std::int32_t>>;
  // The connector was inactive when both registered, so the connected event here comes from
  // DoConnectionOpen. Had the second registration of m2 counted, its list would hold the
  // connection events twice.
  const Events want = {
      {0, VC_EVENT_INITIALIZED}, {0, VC_EVENT_CONNECTED}, {0, VC_EVENT_DISCONNECTED}};
  EXPECT_EQ(EventsOf(m1->Handle()), want);
  EXPECT_EQ(EventsOf(m2->Handle()), want);

  // A manager joining an active connector is told at once.
  connector.Active = true;
  auto m3 = NewManager("events-src");
  FRegistry->RegisterChannelMgr(*m3);
  EXPECT_EQ(EventsOf(m3->Handle()), (Events{{0, VC_EVENT_INITIALIZED}, {0, VC_EVENT_CONNECTED}}));
}

// If the registry kept a lock while a connector starts, the event of the other source would have
// to wait for the gate, and the wait below would run out.
TEST_F(ConnectorTest, StartingOneSourceDoesNotHoldUpAnotherSourcesEvents) {
  auto ready = NewManager("ready-src");
  FRegistry->RegisterChannelMgr(*ready);
  auto& readyConnector = ConnectorOf(*ready);

  std::promise<void> release;
  FNextGate = release.get_future().share();
  auto slow = NewManager("slow-src");
  auto registering = std::async(std::launch::async, [&] { FRegistry->RegisterChannelMgr(*slow); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // Events of the ready source arrive while the slow connector starts.
  auto event = std::async(std::launch::async, [&] { readyConnector.DoConnectionOpen("x"); });
  // A failed EXPECT goes on to open the gate. Leaving the test here would hang it, because the
  // destructor of the registering future waits for a start that is still held.
  EXPECT_EQ(event.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(EventsOf(ready->Handle()).back(), (std::pair<std::int32_t, std::int32_t>{0, 1}));
  release.set_value();
  registering.get();
}

TEST_F(ConnectorTest, ConnectorPacketsCarryItsIdentity) {
  LogCapture log;
  TFakeConnector connector;
  connector.SetSessionId("42");
  connector.SetSourceId("777");
  struct Case {
    TOrigin origin;
    std::string announcement;
  };
  const Case cases[] = {{oriServer, R"({"sessionId":"42","keepChannels":true})"},
                        {oriClient, R"({"sessionId":"42","keepChannels":false})"}};
  for (const auto& c : cases) {
    connector.SetOrigin(c.origin);
    connector.SendInternalCmd();
    auto& [mgr, packet] = connector.Written.back();
    // The announcement belongs to the connection and not to a manager or channel, so handle, name
    // and packet number stay empty or zero.
    EXPECT_EQ(mgr, 0u);
    EXPECT_EQ(packet.Cmd, VC_CMD_INTERNAL);
    EXPECT_EQ(packet.SessionId, "42");
    EXPECT_EQ(packet.SourceId, "777");
    EXPECT_EQ(packet.Name, "");
    EXPECT_EQ(packet.PacketNumber, 0u);
    EXPECT_EQ(packet.Origin, static_cast<std::uint32_t>(c.origin));
    EXPECT_EQ(std::string(packet.Data.begin(), packet.Data.end()), c.announcement);
  }
  // Counted out: 1 for the brace, 11 for the key, 1 for the colon, 4 for "42" with its quotes, 1
  // for the comma, 14 and 1 for the second key and colon, 4 for true and 1 for the last brace make
  // 38.
  EXPECT_EQ(cases[0].announcement.size(), 38u);

  // The quote in the identifier must be escaped to keep the JSON valid. The origin is still the
  // client from the last case, hence false.
  connector.SetSessionId("a\"b");
  connector.SendInternalCmd();
  auto& data = connector.Written.back().second.Data;
  EXPECT_EQ(std::string(data.begin(), data.end()), R"({"sessionId":"a\"b","keepChannels":false})");

  connector.Written.clear();
  connector.SetOrigin(oriClient);
  connector.NotifyChannelEvent(9, "print", 262);
  EXPECT_TRUE(connector.Written.empty());
  EXPECT_TRUE(log.Main->Has("Ignored: Client Channel"));

  connector.SetOrigin(oriServer);
  connector.NotifyChannelEvent(9, "print", 262);
  ASSERT_EQ(connector.Written.size(), 1u);
  auto& [mgr, packet] = connector.Written.back();
  EXPECT_EQ(mgr, 9u);
  EXPECT_EQ(packet.MgrHandle, 9u);
  EXPECT_EQ(packet.Name, "print");
  EXPECT_EQ(packet.Cmd, VC_CMD_EVENT);
  // The event travels as one byte: 262 is 256 + 6, so 6 is left.
  EXPECT_EQ(packet.Data, std::vector<std::uint8_t>{6});
}

TEST_F(ConnectorTest, IncomingPacketsGoToTheManagersReadProcedure) {
  auto mgr = NewManager("data-src");
  FRegistry->RegisterChannelMgr(*mgr);
  std::int32_t h = mgr->Open("c", nullptr);
  // The packet leaves its manager handle unset; the handle passed to DoDataAvailable says who gets
  // it. The link has to come first, as an unlinked channel refuses reads.
  TFSChannelData packet;
  packet.SourceId = "data-src";
  packet.Name = "c";
  packet.Cmd = VC_CMD_LINK;
  auto link = EncodePacket(packet);
  packet.Cmd = VC_CMD_DATA;
  packet.Data = {'h', 'i'};
  auto data = EncodePacket(packet);
  auto& connector = ConnectorOf(*mgr);
  connector.DoDataAvailable("data-src", "c", mgr->Handle(), link.data(),
                            static_cast<std::int32_t>(link.size()));
  connector.DoDataAvailable("data-src", "c", mgr->Handle(), data.data(),
                            static_cast<std::int32_t>(data.size()));
  char buffer[8];
  EXPECT_EQ(mgr->Read(h, 1000, buffer, sizeof buffer), 2);

  // Writes of the manager go to its connector once it is active.
  connector.Active = true;
  EXPECT_EQ(mgr->Write(h, "xy", 2), 0);
  EXPECT_EQ(connector.Written.back().second.Cmd, VC_CMD_DATA);
}

TEST_F(ConnectorTest, CheckThreadCallsStartedRegisteredConnectors) {
  TFakeConnector started, idle;
  started.Start();
  started.SetAutoReconnect(true);
  idle.SetAutoReconnect(true);
  // Polls for up to 50 times 100 ms, so the test goes on soon after the first check and still ends
  // if none comes.
  for (int i = 0; i < 50 && started.Checks == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(started.Checks, 0);
  EXPECT_EQ(idle.Checks, 0);
  started.SetAutoReconnect(false);
  int seen = started.Checks;
  // If the connector were still on the thread's list, a check during this pause would change the
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(started.Checks, seen);
  idle.SetAutoReconnect(false);
}

TEST_F(ConnectorTest, ConnectedOnceWhenTheConnectionOpensWhileAManagerRegisters) {
  auto first = NewManager("once-src");
  FRegistry->RegisterChannelMgr(*first);
  auto& connector = ConnectorOf(*first);
  connector.Active = true;
  connector.OpenWhileAsked = true;
  auto second = NewManager("once-src");
  // Asking for the state raises the open event and then answers true, so the second manager could
  // hear of the connection from both. It must be told once, while the first one, registered when
  // inactive, learns of it from the event.
  FRegistry->RegisterChannelMgr(*second);
  using Events = std::vector<std::pair<std::int32_t, std::int32_t>>;
  EXPECT_EQ(EventsOf(second->Handle()),
            (Events{{0, VC_EVENT_INITIALIZED}, {0, VC_EVENT_CONNECTED}}));
  EXPECT_EQ(EventsOf(first->Handle()),
            (Events{{0, VC_EVENT_INITIALIZED}, {0, VC_EVENT_CONNECTED}}));
  // After a disconnection the next connection is reported again.
  connector.DoConnectionClosed("c");
  connector.DoConnectionOpen("c");
  EXPECT_EQ(EventsOf(second->Handle()).back(),
            (std::pair<std::int32_t, std::int32_t>{0, VC_EVENT_CONNECTED}));
}

namespace {
// Takes its time to go, as a connector that stops threads does.
class TSlowlyDestroyed : public TFakeConnector {
public:
  // Static, so it can still be read after the object is gone.
  static inline std::atomic<int> ChecksWhileDying{0};
  // While this body sleeps the members and the override below are still in place, so a check that
  // came now would be counted and not crash.
  ~TSlowlyDestroyed() override {
    FDying = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  void CheckConnection() override {
    if (FDying) ++ChecksWhileDying;
    TFakeConnector::CheckConnection();
  }

private:
  std::atomic<bool> FDying{false};
};
} // namespace

TEST_F(ConnectorTest, CheckThreadNeverChecksAConnectorBeingDestroyed) {
  auto connector = std::make_shared<TSlowlyDestroyed>();
  connector->SetAutoReconnect(true);
  connector->Start();
  for (int i = 0; i < 50 && connector->Checks == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Shows that the thread knows this connector; without that, a count of zero below would prove
  // nothing.
  ASSERT_GT(connector->Checks, 0);
  connector.reset(); // its destructor outlasts a check period
  EXPECT_EQ(TSlowlyDestroyed::ChecksWhileDying.load(), 0);
}
