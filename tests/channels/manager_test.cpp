/*
 * Exercises channel managers directly: opening, reading, writing and closing channels, and what
 * happens to packets and handles while managers come and go. Incoming packets are made by Inject,
 * which encodes them and passes them to ReadCallback as a transport would; outgoing ones reach a
 * write procedure that decodes and records them. Events and data callbacks are recorded in the
 * same way, in global maps keyed by manager handle and guarded by one lock, which the fixture
 * empties before each test. Later groups join two managers through their write procedures, then
 * close or destroy channels and managers during a delivery, from inside the callback or from other
 * threads.
 */
#include "channels/channels.h"
#include "support/capture_sink.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace pylox;
using testing_support::LogCapture;

namespace {

// Everything the callbacks of the managers under test saw, by manager handle.
struct TEvent {
  // Channel handle, or 0 when the event concerns the manager itself.
  std::int32_t Handle;
  std::int32_t Event;
  std::string Data;
  // Compares all members, so a whole list of events can be checked in one expectation.
  bool operator==(const TEvent&) const = default;
};
// One call of a data callback, with its arguments as passed and the bytes copied, because the
// buffer belongs to the caller.
struct TDataCall {
  std::int32_t Handle, Event, Len, Total, Flags;
  std::string Data;
};

// Guards the maps below, since packets and events can arrive on several threads at once.
std::mutex gLock;
std::map<VC_HANDLE, std::vector<TFSChannelData>> gSent;
std::map<VC_HANDLE, std::vector<TEvent>> gEvents;
std::map<VC_HANDLE, std::vector<TDataCall>> gData;
// What RecordWrite answers. A value other than 0 lets a test tell the transport's result from a
// success reported by the manager itself.
std::int32_t gWriteResult = 0;

// Stores the decoded packet even when it is told to answer with another result, so a test can
// check both.
std::int32_t SOLVANTA_STDCALL RecordWrite(VC_HANDLE mgr, const void* buffer, std::int32_t len) {
  std::lock_guard lock(gLock);
  gSent[mgr].push_back(DecodePacket(buffer, static_cast<std::size_t>(len)));
  return gWriteResult;
}

std::int32_t SOLVANTA_STDCALL RecordEvent(VC_HANDLE mgr, std::int32_t handle, std::int32_t event,
                                          const void* buffer, std::int32_t len) {
  std::lock_guard lock(gLock);
  gEvents[mgr].push_back(TEvent{
      handle, event, std::string(static_cast<const char*>(buffer), static_cast<size_t>(len))});
  return 0;
}

std::int32_t SOLVANTA_STDCALL RecordData(VC_HANDLE mgr, std::int32_t handle, std::int32_t event,
                                         const void* buffer, std::int32_t len, std::int32_t total,
                                         std::int32_t flags) {
  std::lock_guard lock(gLock);
  gData[mgr].push_back(
      TDataCall{handle, event, len, total, flags,
                std::string(static_cast<const char*>(buffer), static_cast<size_t>(len))});
  return 0;
}

class ManagerTest : public ::testing::Test {
protected:
  // gWriteResult is reset too, as a test that changes it does not put it back.
  void SetUp() override {
    std::lock_guard lock(gLock);
    gSent.clear();
    gEvents.clear();
    gData.clear();
    gWriteResult = 0;
  }
  // The handle table holds a reference of its own, so letting go of the pointers would not end the
  // managers; Destroy takes them out of the table.
  void TearDown() override {
    for (auto& m : FManagers)
      m->Destroy();
  }

  // Both procedures are in place before a channel is opened, so the recordings start with the
  // manager's first event and first packet. The fixture destroys the manager at the end.
  std::shared_ptr<TChannelMgr> NewManager(const std::string& source = "src",
                                          TReadWriteCallback write = RecordWrite) {
    auto mgr = TChannelMgr::Create(source, "");
    mgr->SetWriteProc(write);
    mgr->SetChannelInitEvent(RecordEvent);
    FManagers.push_back(mgr);
    return mgr;
  }

  // Delivers a packet as a relay would: addressed to mgr, with its source identifier.
  static std::int32_t Inject(TChannelMgr& mgr, const std::string& name, std::uint32_t cmd,
                             const std::string& data = "") {
    // The source is copied from the manager, because a packet with another one is dropped. The
    // manager handle in the packet stays unset; the one given to ReadCallback decides who receives
    // it.
    TFSChannelData packet;
    packet.SourceId = mgr.SourceId();
    packet.Name = name;
    packet.Cmd = cmd;
    packet.Data.assign(data.begin(), data.end());
    auto bytes = EncodePacket(packet);
    return ReadCallback(mgr.Handle(), bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }

  // The three readers return copies, so that a test can look through them while other threads go
  // on recording.
  static std::vector<TFSChannelData> Sent(VC_HANDLE mgr) {
    std::lock_guard lock(gLock);
    return gSent[mgr];
  }
  static std::vector<TEvent> Events(VC_HANDLE mgr) {
    std::lock_guard lock(gLock);
    return gEvents[mgr];
  }
  static std::vector<TDataCall> DataCalls(VC_HANDLE mgr) {
    std::lock_guard lock(gLock);
    return gData[mgr];
  }

  // Reads once and cuts the text to the size reported. A time-out or an error gives an empty
  // string, so the code in result has to be checked to tell them apart.
  static std::string ReadAll(TChannelMgr& mgr, std::int32_t handle, std::int32_t bufferSize,
                             std::int32_t timeout, std::int32_t* result) {
    std::string buffer(static_cast<size_t>(bufferSize), '\0');
    *result = mgr.Read(handle, timeout, buffer.data(), bufferSize);
    return *result > 0 ? buffer.substr(0, static_cast<size_t>(*result)) : std::string();
  }

  std::vector<std::shared_ptr<TChannelMgr>> FManagers;
};

} // namespace

TEST_F(ManagerTest, OpenReportsEventThenSendsStampedOpenPacket) {
  auto mgr = NewManager("app-1");
  mgr->SetSessionId("77");
  std::int32_t h = mgr->Open(u"print", nullptr);
  ASSERT_GT(h, 0);

  EXPECT_EQ(Events(mgr->Handle()),
            (std::vector<TEvent>{{0, VC_EVENT_INITIALIZED, ""}, {h, VC_EVENT_OPENED, ""}}));
  auto sent = Sent(mgr->Handle());
  ASSERT_EQ(sent.size(), 1u);
  // Fields not set here are compared as well: the open packet must carry no data. Numbering starts
  // at 1 for the first packet of the manager.
  TFSChannelData want;
  want.SessionId = "77";
  want.SourceId = "app-1";
  want.Name = "print";
  want.MgrHandle = mgr->Handle();
  want.PacketNumber = 1;
  want.Origin = oriServer;
  want.Cmd = VC_CMD_OPEN;
  EXPECT_EQ(sent[0], want);
}

TEST_F(ManagerTest, NamesAreUniquePerManagerAndHandlesProcessWide) {
  auto a = NewManager();
  auto b = NewManager();
  EXPECT_NE(a->Handle(), 0u);
  EXPECT_NE(a->Handle(), b->Handle());
  std::int32_t h1 = a->Open("print", nullptr);
  // The refused open adds no channel, which is why the count of the first manager below is 2, for
  // "print" and "Print".
  EXPECT_EQ(a->Open("print", nullptr), VC_RESULT_DUPLICATE_NAME);
  EXPECT_EQ(a->Open("Print", nullptr) > h1, true); // exact, case-sensitive names
  std::int32_t h2 = b->Open("print", nullptr);
  // Larger although it belongs to another manager, because all managers draw channel handles from
  // one counter.
  EXPECT_GT(h2, h1);
  EXPECT_EQ(a->ChannelCount(), 2u);
  EXPECT_EQ(b->ChannelCount(), 1u);
}

TEST_F(ManagerTest, UnknownHandlesAndUnlinkedChannels) {
  auto mgr = NewManager();
  std::int32_t h = mgr->Open("c", nullptr);
  char buffer[8];
  struct Case {
    const char* what;
    std::int32_t got, want;
  };
  // The calls run in the order listed. Handles grow by one counter, so h + 1000 has not been
  // handed out yet.
  const Case cases[] = {
      {"read before link", mgr->Read(h, 0, buffer, 8), VC_RESULT_NOT_LINKED},
      {"write before link", mgr->Write(h, "x", 1), VC_RESULT_NOT_LINKED},
      {"read unknown", mgr->Read(h + 1000, 0, buffer, 8), VC_RESULT_NO_CHANNEL},
      {"write unknown", mgr->Write(h + 1000, "x", 1), VC_RESULT_NO_CHANNEL},
      {"close unknown", mgr->Close(h + 1000), VC_RESULT_NO_CHANNEL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(ManagerTest, ReadTakesEverythingBufferedAndDiscardsWhatDoesNotFit) {
  auto mgr = NewManager();
  std::int32_t h = mgr->Open("c", nullptr);
  ASSERT_EQ(Inject(*mgr, "c", VC_CMD_LINK), 0);
  std::int32_t result = 0;

  EXPECT_EQ(ReadAll(*mgr, h, 100, 0, &result), "");
  // An empty buffer with no time to wait is a time-out and not a read of 0 bytes.
  EXPECT_EQ(result, VC_RESULT_TIMEOUT);

  Inject(*mgr, "c", VC_CMD_DATA, "abc");
  Inject(*mgr, "c", VC_CMD_DATA, "defg");
  // One read joins both packets, 3 + 4 = 7 bytes; packet boundaries are not kept.
  EXPECT_EQ(ReadAll(*mgr, h, 100, 1000, &result), "abcdefg");

  Inject(*mgr, "c", VC_CMD_DATA, "abc");
  Inject(*mgr, "c", VC_CMD_DATA, "defg");
  // Of the 7 bytes the first 5 fit. The rest is thrown away and not kept for the next read, so a
  // caller has to bring a buffer large enough for all that may be waiting.
  EXPECT_EQ(ReadAll(*mgr, h, 5, 1000, &result), "abcde");
  ReadAll(*mgr, h, 100, 0, &result);
  EXPECT_EQ(result, VC_RESULT_TIMEOUT); // the 2 bytes that did not fit are gone

  // A new link empties the buffer.
  Inject(*mgr, "c", VC_CMD_DATA, "old");
  Inject(*mgr, "c", VC_CMD_LINK);
  ReadAll(*mgr, h, 100, 0, &result);
  EXPECT_EQ(result, VC_RESULT_TIMEOUT);

  // A negative size, or a missing buffer with a length above 0, is refused even though the channel
  // is linked.
  EXPECT_EQ(mgr->Read(h, 0, nullptr, -1), VC_RESULT_BAD_PACKET);
  EXPECT_EQ(mgr->Write(h, nullptr, 4), VC_RESULT_BAD_PACKET);
  // A size whose packet would not fit a 32-bit count is refused before a byte is read.
  char small[4] = {};
  EXPECT_EQ(mgr->Write(h, small, VC_MAX_WRITE + 1), VC_RESULT_BAD_PACKET);
}

TEST_F(ManagerTest, ReaderWaitingThroughUnlinkOrCloseTimesOut) {
  for (std::uint32_t cmd : {VC_CMD_UNLINK, VC_CMD_CLOSE}) {
    auto mgr = NewManager();
    std::int32_t h = mgr->Open("c", nullptr);
    Inject(*mgr, "c", VC_CMD_LINK);
    // A time-out far longer than the steps below: "still waiting" holds however late the reader
    // starts or the command arrives on a loaded machine.
    auto reader = std::async(std::launch::async, [&] {
      char buffer[16];
      // The 2000 ms are well beyond the 50 ms and 100 ms spent below, so the reader cannot time
      // out before the command has been handled.
      return mgr->Read(h, 2000, buffer, sizeof buffer);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // usually blocked by now
    EXPECT_EQ(Inject(*mgr, "c", cmd), 0);
    // The signal stays clear: the reader is still waiting for its time-out.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // The reader gets a time-out and not "no channel", even after a close has removed the channel
    // from the manager. The channel object therefore has to live until the wait is over.
    EXPECT_EQ(reader.get(), VC_RESULT_TIMEOUT) << "cmd " << cmd;
    auto events = Events(mgr->Handle());
    EXPECT_EQ(events.back(),
              (TEvent{h, cmd == VC_CMD_UNLINK ? VC_EVENT_UNLINKED : VC_EVENT_CLOSED, ""}));
  }
}

TEST_F(ManagerTest, DataCallbackGetsEachPacketOnce) {
  auto mgr = NewManager();
  std::int32_t h = mgr->Open("c", RecordData);
  Inject(*mgr, "c", VC_CMD_LINK);
  Inject(*mgr, "c", VC_CMD_DATA, "hello");
  auto calls = DataCalls(mgr->Handle());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Handle, h);
  EXPECT_EQ(calls[0].Event, VC_EVENT_DATA);
  EXPECT_EQ(calls[0].Len, 5);
  // The packet is handed over whole, so the total equals the length.
  EXPECT_EQ(calls[0].Total, 5);
  EXPECT_EQ(calls[0].Flags, 3);
  EXPECT_EQ(calls[0].Data, "hello");
  char buffer[8];
  // A channel with a data callback does not buffer as well; otherwise the same five bytes would be
  // delivered a second time here.
  EXPECT_EQ(mgr->Read(h, 0, buffer, 8), VC_RESULT_TIMEOUT);
}

TEST_F(ManagerTest, StatusQueryIsAnsweredWithTheLinkState) {
  auto mgr = NewManager();
  mgr->Open("c", nullptr);
  Inject(*mgr, "c", VC_CMD_STATUS);
  Inject(*mgr, "c", VC_CMD_LINK);
  Inject(*mgr, "c", VC_CMD_STATUS);
  Inject(*mgr, "c", VC_CMD_UNLINK);
  Inject(*mgr, "c", VC_CMD_STATUS);
  auto sent = Sent(mgr->Handle());
  ASSERT_EQ(sent.size(), 4u); // open + three replies
  const std::uint8_t want[] = {5, 6, 5};
  // The answers are 5 before the link, 6 while linked and 5 after the unlink. The open packet was
  // number 1, so the replies are numbered 2, 3 and 4.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[static_cast<size_t>(i + 1)].Cmd, VC_CMD_STATUS);
    EXPECT_EQ(sent[static_cast<size_t>(i + 1)].Data, std::vector<std::uint8_t>{want[i]});
    EXPECT_EQ(sent[static_cast<size_t>(i + 1)].PacketNumber, static_cast<std::uint32_t>(i + 2));
  }
}

TEST_F(ManagerTest, InstanceRequestReportsTheName) {
  auto mgr = NewManager();
  std::int32_t h = mgr->Open("print", nullptr);
  Inject(*mgr, "print", VC_CMD_INSTANCE);
  // The event passes the channel's name as its data.
  EXPECT_EQ(Events(mgr->Handle()).back(), (TEvent{h, VC_EVENT_INSTANCE_REQUESTED, "print"}));
}

// The host's word that a manager's connection closed (command 7 with event 3) names the manager:
// its linked channels are unlinked, then the manager hears that its connection went. Any other
// event byte stays what it was: nothing.
TEST_F(ManagerTest, ConnectionLostNoticeUnlinksThenReportsDisconnected) {
  auto mgr = NewManager();
  const std::int32_t linked = mgr->Open("print", nullptr);
  const std::int32_t idle = mgr->Open("scan", nullptr);
  ASSERT_EQ(Inject(*mgr, "print", VC_CMD_LINK), 0);
  const std::string otherEvent(1, static_cast<char>(VC_EVENT_CONNECTED));
  // With any other event byte the packet is handled like one for a channel, and no channel has the
  // empty name.
  EXPECT_EQ(Inject(*mgr, "", VC_CMD_EVENT, otherEvent), VC_RESULT_NO_CHANNEL);
  const size_t before = Events(mgr->Handle()).size();

  const std::string lost(1, static_cast<char>(VC_EVENT_DISCONNECTED));
  EXPECT_EQ(Inject(*mgr, "", VC_CMD_EVENT, lost), 0);
  const auto events = Events(mgr->Handle());
  // Exactly two new events: the channel that was not linked reports nothing.
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before], (TEvent{linked, VC_EVENT_UNLINKED, ""}));
  EXPECT_EQ(events[before + 1], (TEvent{0, VC_EVENT_DISCONNECTED, ""}));
  // The channel is still open after the loss, so the answer is "not linked" and not "no channel".
  // It takes a new link to use it again.
  EXPECT_EQ(mgr->Write(linked, "x", 1), VC_RESULT_NOT_LINKED);
  (void)idle;
}

TEST_F(ManagerTest, PacketsThatCannotBeDeliveredAreDropped) {
  LogCapture log;
  auto mgr = NewManager("mine");
  mgr->Open("c", nullptr);

  TFSChannelData foreign;
  foreign.SourceId = "other";
  foreign.Name = "c";
  foreign.Cmd = VC_CMD_LINK;
  auto bytes = EncodePacket(foreign);
  EXPECT_EQ(ReadCallback(mgr->Handle(), bytes.data(), static_cast<std::int32_t>(bytes.size())),
            VC_RESULT_NO_CHANNEL);
  EXPECT_TRUE(log.Main->Has("SourceId mismatch"));

  EXPECT_EQ(Inject(*mgr, "unknown", VC_CMD_LINK), VC_RESULT_NO_CHANNEL);

  // The pointer is kept after Destroy, so this shows that the lookup goes by the handle table and
  // not by whether the object still exists.
  auto gone = TChannelMgr::Create("mine", "");
  VC_HANDLE goneHandle = gone->Handle();
  gone->Destroy();
  // With the source now matching, the handle is the one thing left that can make the delivery
  // fail. The packet has to be encoded again for the change to take effect.
  foreign.SourceId = "mine";
  bytes = EncodePacket(foreign);
  for (VC_HANDLE target : {goneHandle, VC_HANDLE{0}}) {
    log.Main->Clear();
    EXPECT_EQ(ReadCallback(target, bytes.data(), static_cast<std::int32_t>(bytes.size())),
              VC_RESULT_NO_CHANNEL);
    EXPECT_TRUE(log.Main->Has("Invalid MgrHandle"));
  }

  // The bytes stop before the field they begin is complete, which the decoder reports in the error
  // log.
  const std::uint8_t garbage[] = {0x0A, 0x05, 'a'};
  EXPECT_EQ(ReadCallback(mgr->Handle(), garbage, sizeof garbage), VC_RESULT_BAD_PACKET);
  EXPECT_EQ(ReadCallback(mgr->Handle(), nullptr, 5), VC_RESULT_BAD_PACKET);
  EXPECT_TRUE(log.Error->Has("Unexpected end of protocol buffer"));
}

TEST_F(ManagerTest, CloseSendsCloseAndForgetsTheChannel) {
  auto mgr = NewManager();
  std::int32_t h = mgr->Open("c", nullptr);
  EXPECT_EQ(mgr->Close(h), 0);
  EXPECT_EQ(Sent(mgr->Handle()).back().Cmd, VC_CMD_CLOSE);
  EXPECT_EQ(Events(mgr->Handle()).back(), (TEvent{h, VC_EVENT_CLOSED, ""}));
  EXPECT_EQ(mgr->Close(h), VC_RESULT_NO_CHANNEL);
  // The name can be used again but the handle is new, so an old handle does not reach the new
  // channel.
  EXPECT_EQ(mgr->Open("c", nullptr) > h, true); // the name is free again

  // Closed by the peer.
  std::int32_t h2 = mgr->Open("d", nullptr);
  EXPECT_EQ(Inject(*mgr, "d", VC_CMD_CLOSE), 0);
  EXPECT_EQ(Events(mgr->Handle()).back(), (TEvent{h2, VC_EVENT_CLOSED, ""}));
  // A close by the peer removes the channel just as the manager's own Close does, so its handle is
  // unknown rather than unlinked.
  EXPECT_EQ(mgr->Write(h2, "x", 1), VC_RESULT_NO_CHANNEL);
}

TEST_F(ManagerTest, WriteResultComesFromTheTransport) {
  auto mgr = NewManager();
  std::int32_t h = mgr->Open("c", nullptr);
  Inject(*mgr, "c", VC_CMD_LINK);
  gWriteResult = 17;
  // The manager passes the transport's number on as it is; 17 is not the number of bytes written,
  // which is 3.
  EXPECT_EQ(mgr->Write(h, "abc", 3), 17);
  auto sent = Sent(mgr->Handle());
  EXPECT_EQ(sent.back().Cmd, VC_CMD_DATA);
  EXPECT_EQ(sent.back().Data, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // An empty write is not skipped: a data packet without content goes out.
  EXPECT_EQ(mgr->Write(h, "", 0), 17);
  EXPECT_TRUE(Sent(mgr->Handle()).back().Data.empty());

  // No write procedure and no connector: the packet is dropped and the write succeeds.
  auto bare = TChannelMgr::Create("bare", "");
  FManagers.push_back(bare);
  std::int32_t hb = bare->Open("c", nullptr);
  Inject(*bare, "c", VC_CMD_LINK);
  EXPECT_EQ(bare->Write(hb, "abc", 3), 0);
}

namespace {
// Answers -1 where the write procedure of the test answers 5, so the result alone shows which way
// a packet went.
struct TFakeConnector : IManagerConnector {
  bool Active = false;
  int Writes = 0;
  bool GetActive() override { return Active; }
  std::int32_t Write(VC_HANDLE, const void*, std::int32_t) override {
    ++Writes;
    return -1;
  }
};
std::shared_ptr<TFakeConnector> gConnector;
// Gives the same connector to whichever manager asks, and none when gConnector is empty.
std::shared_ptr<IManagerConnector> LookupFake(const TChannelMgr&) {
  return gConnector;
}
} // namespace

TEST_F(ManagerTest, AnActiveConnectorCarriesThePacket) {
  gConnector = std::make_shared<TFakeConnector>();
  SetConnectorLookup(LookupFake);
  auto mgr = NewManager();
  std::int32_t h = mgr->Open("c", nullptr);
  Inject(*mgr, "c", VC_CMD_LINK);
  gWriteResult = 5;
  // A connector that exists but is inactive is passed over, and the manager's write procedure
  // carries the packet.
  EXPECT_EQ(mgr->Write(h, "a", 1), 5);
  gConnector->Active = true;
  EXPECT_EQ(mgr->Write(h, "a", 1), -1);
  EXPECT_EQ(gConnector->Writes, 1);
  // The lookup is shared by the whole process, so it is removed before the fake goes and before
  // other tests run.
  SetConnectorLookup(nullptr);
  gConnector.reset();
}

TEST_F(ManagerTest, WrappedChannelHandleCounterRefusesTheOpen) {
  auto mgr = NewManager();
  // As a signed 32-bit number this is -2147483648. Callers take a negative value for an error, so
  // it must not be given out as a handle and no channel may be left behind.
  SetNextChannelHandleForTesting(0x80000000u);
  EXPECT_LT(mgr->Open("c", nullptr), 0);
  EXPECT_EQ(mgr->ChannelCount(), 0u);
  // Puts the counter back into the positive range for the tests that follow. The next open gets
  // exactly this value.
  SetNextChannelHandleForTesting(1000000);
  EXPECT_EQ(mgr->Open("c", nullptr), 1000000);
}

// --- two managers joined by their tunnels ------------------------------------------------

namespace {
// Index 0 is manager A and index 1 is manager B, here and in gHandles. The test fills both before
// it opens a channel, because opening already sends a packet through the relay.
std::shared_ptr<TChannelMgr> gPeerOf[2];
VC_HANDLE gHandles[2];

// Hands a packet, re-addressed, to the other manager, as a relay does.
std::int32_t Relay(int to, const void* buffer, std::int32_t len) {
  TFSChannelData packet = DecodePacket(buffer, static_cast<std::size_t>(len));
  // Opens, closes and the like stop here and count as sent, so the test links both channels
  // itself.
  if (packet.Cmd != VC_CMD_DATA) return 0;
  // The receiver drops packets of a foreign source, and A and B have different ones.
  packet.SourceId = gPeerOf[to]->SourceId();
  packet.MgrHandle = gHandles[to];
  auto bytes = EncodePacket(packet);
  return ReadCallback(gHandles[to], bytes.data(), static_cast<std::int32_t>(bytes.size()));
}
std::int32_t SOLVANTA_STDCALL WriteToB(VC_HANDLE, const void* b, std::int32_t n) {
  return Relay(1, b, n);
}
std::int32_t SOLVANTA_STDCALL WriteToA(VC_HANDLE, const void* b, std::int32_t n) {
  return Relay(0, b, n);
}

// B's data callback echoes every packet back from inside the callback.
std::int32_t SOLVANTA_STDCALL Echo(VC_HANDLE mgr, std::int32_t handle, std::int32_t,
                                   const void* buffer, std::int32_t len, std::int32_t,
                                   std::int32_t) {
  // Holds a reference to the manager for as long as the reply is being written.
  auto self = TChannelMgr::Find(mgr);
  std::string reply =
      "echo:" + std::string(static_cast<const char*>(buffer), static_cast<size_t>(len));
  return self->Write(handle, reply.data(), static_cast<std::int32_t>(reply.size()));
}
} // namespace

TEST_F(ManagerTest, DataCallbackWritesBackFromInsideTheCallback) {
  auto a = NewManager("A", WriteToB);
  auto b = NewManager("B", WriteToA);
  gPeerOf[0] = a;
  gPeerOf[1] = b;
  gHandles[0] = a->Handle();
  gHandles[1] = b->Handle();
  std::int32_t ha = a->Open("ch", nullptr);
  b->Open("ch", Echo);
  Inject(*a, "ch", VC_CMD_LINK);
  Inject(*b, "ch", VC_CMD_LINK);

  for (int i = 0; i < 3; ++i) {
    std::string msg = "m" + std::to_string(i);
    // The whole round trip runs on this thread before Write returns: A writes, B's callback
    // answers, and the reply lands in A's buffer. A plain lock held by either manager across the
    // callback could block the thread on itself.
    ASSERT_EQ(a->Write(ha, msg.data(), static_cast<std::int32_t>(msg.size())), 0);
    std::int32_t result = 0;
    EXPECT_EQ(ReadAll(*a, ha, 64, 1000, &result), "echo:" + msg);
  }
  // These globals would otherwise keep both managers alive after the test.
  gPeerOf[0].reset();
  gPeerOf[1].reset();
}

TEST_F(ManagerTest, BlockedReadersGetEveryByteWhilePacketsArriveOnOtherThreads) {
  constexpr int kChannels = 4;
  constexpr int kPackets = 300;
  auto mgr = NewManager();
  std::vector<std::int32_t> handles;
  for (int c = 0; c < kChannels; ++c) {
    std::string name = "ch" + std::to_string(c);
    handles.push_back(mgr->Open(name, nullptr));
    Inject(*mgr, name, VC_CMD_LINK);
  }
  // The full text of a channel; for channel 2 it is "2:0;2:1;" and so on up to "2:299;".
  auto expected = [](int c) {
    std::string all;
    for (int i = 0; i < kPackets; ++i)
      all += std::to_string(c) + ":" + std::to_string(i) + ";";
    return all;
  };
  std::vector<std::future<std::string>> readers;
  for (int c = 0; c < kChannels; ++c) {
    readers.push_back(std::async(std::launch::async, [&, c] {
      std::string got;
      const std::string want = expected(c);
      // Reads discard what does not fit, so the buffer must hold all that can pile up. A channel's
      // text has 300 times 3 bytes plus 790 digits, 1690 bytes in all, against 65536 here.
      std::vector<char> buffer(1 << 16);
      // A read may return one packet or many, so the loop goes by the bytes collected and not by
      // the number of reads.
      while (got.size() < want.size()) {
        std::int32_t n = mgr->Read(handles[static_cast<size_t>(c)], 5000, buffer.data(),
                                   static_cast<std::int32_t>(buffer.size()));
        // If bytes were lost, the read times out after 5 s and the short text fails the comparison
        // instead of hanging the test.
        if (n < 0) break;
        got.append(buffer.data(), static_cast<size_t>(n));
      }
      return got;
    }));
  }
  std::vector<std::thread> senders;
  for (int c = 0; c < kChannels; ++c) {
    // One sender for each channel, because the order of the text is settled only among packets
    // sent by the same thread.
    senders.emplace_back([&, c] {
      for (int i = 0; i < kPackets; ++i) {
        Inject(*mgr, "ch" + std::to_string(c), VC_CMD_DATA,
               std::to_string(c) + ":" + std::to_string(i) + ";");
      }
    });
  }
  for (auto& t : senders)
    t.join();
  for (int c = 0; c < kChannels; ++c)
    EXPECT_EQ(readers[static_cast<size_t>(c)].get(), expected(c));
}

TEST_F(ManagerTest, SessionDataTextAtCreation) {
  struct Case {
    std::string text, session, url;
  };
  // The text counts as JSON when its very first character is a brace, so a leading space loses the
  // session. Key names are case-sensitive, the number 42 is accepted as "42", and what cannot be
  // used leaves the session at "0" and the URL empty.
  const Case cases[] = {
      {R"({"sessionId":"42","url":"x"})", "42", "x"},
      {R"("sessionId":"42","url":"x")", "0", ""},
      {R"( {"sessionId":"42"})", "0", ""},
      {R"({"SessionId":"42"})", "0", ""},
      {R"({"sessionId":42})", "42", ""},
      {R"({not json})", "0", ""},
  };
  for (const auto& c : cases) {
    auto mgr = TChannelMgr::Create("s", c.text);
    EXPECT_EQ(mgr->SessionId(), c.session) << c.text;
    EXPECT_EQ(mgr->Url(), c.url) << c.text;
    mgr->Destroy();
  }
}

// --- lifetime of managers and channels under packets in flight -----------------------------

namespace {
// What the test wants a data callback to do from inside the delivery.
std::function<void(std::int32_t handle)> gInsideAction;
// Runs on the thread that delivers the packet. The action refers to locals of the test, so each
// delivery has to be over before the test returns.
std::int32_t SOLVANTA_STDCALL RunInsideAction(VC_HANDLE, std::int32_t handle, std::int32_t,
                                              const void*, std::int32_t, std::int32_t,
                                              std::int32_t) {
  gInsideAction(handle);
  return 0;
}

// A manager the test owns only through `weak`: the handle table holds the one strong reference.
struct TOwnedByTable {
  // A plain pointer, good for as long as the handle table or a running delivery keeps the manager
  // alive.
  TChannelMgr* Mgr;
  VC_HANDLE Handle;
  std::weak_ptr<TChannelMgr> Weak;
  std::int32_t Channel;
};
// The local pointer ends with the return, which leaves the table's reference. The fixture does not
// know this manager, so the test has to destroy it.
TOwnedByTable LinkedManagerWithCallback() {
  auto mgr = TChannelMgr::Create("src", "");
  mgr->SetWriteProc(RecordWrite);
  std::int32_t channel = mgr->Open("c", RunInsideAction);
  TFSChannelData link{.SourceId = "src", .Name = "c", .Cmd = VC_CMD_LINK};
  auto bytes = EncodePacket(link);
  EXPECT_EQ(ReadCallback(mgr->Handle(), bytes.data(), static_cast<std::int32_t>(bytes.size())), 0);
  return TOwnedByTable{mgr.get(), mgr->Handle(), mgr, channel};
}
} // namespace

// A callback may close its channel or finish its manager; the delivery that called it goes on
// with both alive, and both are released once it is over.
TEST_F(ManagerTest, CallbackClosingItsChannelOrFinishingItsManager) {
  struct Case {
    const char* what;
    bool finish;
  };
  for (const Case c : {Case{"close", false}, Case{"finish", true}}) {
    TOwnedByTable owned = LinkedManagerWithCallback();
    // Starts at a value that neither success nor an error code has, so a callback that did not run
    // would show.
    std::int32_t writeAfter = 1;
    gInsideAction = [&](std::int32_t handle) {
      if (c.finish) {
        owned.Mgr->Destroy();
      } else {
        EXPECT_EQ(owned.Mgr->Close(handle), 0);
      }
      // Still inside the delivery: the channel is gone from the manager, the objects are not.
      writeAfter = owned.Mgr->Write(handle, "late", 4);
      EXPECT_FALSE(owned.Weak.expired());
    };
    // Inject takes the source and the handle from the manager before the delivery begins and does
    // not touch it afterwards, so the manager may be released inside.
    EXPECT_EQ(Inject(*owned.Mgr, "c", VC_CMD_DATA, "x"), 0) << c.what;
    EXPECT_EQ(writeAfter, VC_RESULT_NO_CHANNEL) << c.what;
    if (c.finish) {
      EXPECT_TRUE(owned.Weak.expired()) << c.what; // released when the delivery ended
      EXPECT_FALSE(TManagerRef(owned.Handle));
    } else {
      EXPECT_EQ(owned.Mgr->ChannelCount(), 0u) << c.what;
      // Closing the channel leaves the manager in the table, so this case still has to destroy it.
      owned.Mgr->Destroy();
    }
  }
}

// Finishing a manager on one thread while a packet is being delivered to it on another: the
// delivery completes on a live manager (a write from the callback still goes out), the finish
// takes effect, and the manager is released afterwards.
TEST_F(ManagerTest, FinishOnAnotherThreadDuringADelivery) {
  TOwnedByTable owned = LinkedManagerWithCallback();
  std::promise<void> inside;
  std::promise<void> leave;
  std::int32_t writeInside = 1;
  gInsideAction = [&](std::int32_t handle) {
    // A promise can be fulfilled once, so this action is good for a single packet; a second one
    // would throw here.
    inside.set_value();
    leave.get_future().wait();
    writeInside = owned.Mgr->Write(handle, "reply", 5);
  };
  auto delivery =
      std::async(std::launch::async, [&] { return Inject(*owned.Mgr, "c", VC_CMD_DATA, "x"); });
  // Destroy must not start before the delivery has reached the callback, or the packet might find
  // no manager at all.
  inside.get_future().wait();
  auto finish = std::async(std::launch::async, [&] { owned.Mgr->Destroy(); });
  // The finish takes the manager out of the handle table at once, then waits for the delivery.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !TChannelMgr::Find(owned.Handle); }));
  EXPECT_FALSE(TManagerRef(owned.Handle));
  leave.set_value();
  EXPECT_EQ(delivery.get(), 0);
  finish.get();
  // The write succeeds although the handle is no longer found, because a Destroy from another
  // thread leaves the channels in place until the delivery ends. In the test above, where the
  // callback itself destroys the manager, the same write finds no channel.
  EXPECT_EQ(writeInside, 0);
  EXPECT_EQ(Sent(owned.Handle).back().Data, (std::vector<std::uint8_t>{'r', 'e', 'p', 'l', 'y'}));
  // Released by the end of the next read section on any thread.
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    { TManagerRef any(owned.Handle); }
    return owned.Weak.expired();
  }));
}

// The handle table is reused slot by slot; a stale handle must never reach the manager that took
// its place, nor may a handle repeat while the counter has not wrapped.
TEST_F(ManagerTest, StaleHandlesNeverReachNewerManagersAcrossTableReuse) {
  auto first = TChannelMgr::Create("src", "");
  const VC_HANDLE stale = first->Handle();
  first->Destroy();
  first.reset();
  // A few managers stay alive at any time, so the reused slots sit among occupied ones.
  std::deque<std::shared_ptr<TChannelMgr>> alive;
  VC_HANDLE last = stale;
  // 131072 managers in turn, to make the table use its slots over and over while the first handle
  // is still being tried.
  for (int i = 0; i < (1 << 17); ++i) {
    auto mgr = TChannelMgr::Create("src", "");
    ASSERT_GT(mgr->Handle(), last); // from the counter: increasing, so never repeated
    last = mgr->Handle();
    ASSERT_FALSE(TManagerRef(stale)) << "after " << i << " managers";
    ASSERT_FALSE(TChannelMgr::Find(stale));
    TManagerRef ref(mgr->Handle());
    // The reference must lead to this very object and not to another one that shares the slot.
    ASSERT_EQ(&*ref, mgr.get());
    alive.push_back(mgr);
    // The fourth manager pushes out the oldest, so three remain after each round.
    if (alive.size() > 3) {
      alive.front()->Destroy();
      alive.pop_front();
    }
  }
  for (auto& mgr : alive)
    mgr->Destroy();
}

namespace {
// Atomic because the callback runs on all the writer threads at once.
std::atomic<std::int64_t> gDeliveredBytes{0};
std::int32_t SOLVANTA_STDCALL CountData(VC_HANDLE, std::int32_t, std::int32_t, const void*,
                                        std::int32_t len, std::int32_t, std::int32_t) {
  gDeliveredBytes += len;
  return 0;
}
VC_HANDLE gLoopTarget = 0;
// Passes the bytes on unchanged, so sender and receiver must have the same source. The sender's
// open and close packets take this way too, not just its data.
std::int32_t SOLVANTA_STDCALL LoopToTarget(VC_HANDLE, const void* buffer, std::int32_t len) {
  return ReadCallback(gLoopTarget, buffer, len);
}
} // namespace

// Packets flow between two managers on several threads while channels are opened and closed in
// both and other managers come and go: every packet arrives (the thread sanitizer run checks the
// lock-free lookups against the table changes).
TEST_F(ManagerTest, PacketsArriveWhileChannelsAndManagersComeAndGo) {
  constexpr int kWriters = 3;
  constexpr int kPackets = 2000;
  auto sender = NewManager("src", LoopToTarget);
  auto receiver = NewManager("src");
  // Set before the sender opens a channel, since its open packet already goes to this target.
  gLoopTarget = receiver->Handle();
  gDeliveredBytes = 0;
  std::int32_t out = sender->Open("data", nullptr);
  receiver->Open("data", CountData);
  Inject(*sender, "data", VC_CMD_LINK);
  Inject(*receiver, "data", VC_CMD_LINK);

  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Seven names in rotation, so the same name is opened and closed again and again next to the
      // channel that carries the data.
      const std::string name = "tmp" + std::to_string(i % 7);
      std::int32_t a = sender->Open(name, nullptr);
      std::int32_t b = receiver->Open(name, CountData);
      auto other = TChannelMgr::Create("src", "");
      other->Open(name, nullptr);
      sender->Close(a);
      Inject(*receiver, name, VC_CMD_CLOSE);
      // The channel is gone by now: the sender's close packet, passed on by LoopToTarget, or else
      // the injected one has closed it, and its handle is unknown.
      EXPECT_EQ(receiver->Close(b), VC_RESULT_NO_CHANNEL);
      other->Destroy();
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPackets; ++i) {
        // The result is that of the receiver's ReadCallback, so 0 means that the packet was
        // delivered and not merely sent.
        if (sender->Write(out, "0123456789", 10) != 0) ++failures;
      }
    });
  }
  for (auto& t : writers)
    t.join();
  // The writers are joined first, so channels and managers keep changing until the last packet is
  // through.
  stop.store(true);
  churn.join();
  EXPECT_EQ(failures.load(), 0);
  // 3 writers times 2000 packets times 10 bytes make 60000. A lost packet or one delivered twice
  // would change the sum.
  EXPECT_EQ(gDeliveredBytes.load(), std::int64_t{kWriters} * kPackets * 10);
  // Just the data channel is left on each side, so no temporary channel survived its close.
  EXPECT_EQ(sender->ChannelCount(), 1u);
  EXPECT_EQ(receiver->ChannelCount(), 1u);
}
