// The exports compiled into the test program, so that their log lines can be seen.
#include "channels/channels.h"
#include "channels/connector_registry.h"
#include "solvanta/channels.h"
#include "support/capture_sink.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace pylox;
using testing_support::LogCapture;

namespace {

// Two counters, so a test can tell whether a packet took the process-wide procedure or the
// manager's own.
std::atomic<int> gTunnelWrites{0};
std::atomic<int> gOwnWrites{0};
std::int32_t SOLVANTA_STDCALL TunnelWrite(VC_HANDLE, const void*, std::int32_t) {
  ++gTunnelWrites;
  return 0;
}
std::int32_t SOLVANTA_STDCALL OwnWrite(VC_HANDLE, const void*, std::int32_t) {
  ++gOwnWrites;
  return 0;
}

std::atomic<int> gInitEvents{0};
std::int32_t SOLVANTA_STDCALL OnEvent(VC_HANDLE, std::int32_t, std::int32_t event, const void*,
                                      std::int32_t) {
  // Channel events arrive here as well and are left out, so the count equals the number of
  // managers initialized.
  if (event == VC_EVENT_INITIALIZED) ++gInitEvents;
  return 0;
}

// Creates a manager through the export and returns its handle, which the caller has to finish.
// Session data is left out unless a test needs client settings.
VC_HANDLE Init(std::int32_t flags, const char16_t* source = u"src",
               const char16_t* sessionData = nullptr) {
  VC_HANDLE handle = 0;
  EXPECT_EQ(VirtualChannelInit(&handle, flags, OnEvent, source, sessionData), 0);
  EXPECT_NE(handle, 0u);
  return handle;
}

// Plays the peer linking a channel. A failed ASSERT leaves this helper but not the test that
// called it.
void Link(VC_HANDLE mgr, const std::string& source, const std::string& name) {
  TFSChannelData packet;
  packet.SourceId = source;
  packet.Name = name;
  packet.Cmd = VC_CMD_LINK;
  auto bytes = EncodePacket(packet);
  ASSERT_EQ(ReadCallback(mgr, bytes.data(), static_cast<std::int32_t>(bytes.size())), 0);
}

} // namespace

TEST(Exports, UnknownManagerHandlesAnswerMinusOneAndLogTheResult) {
  LogCapture log;
  char buffer[4];
  struct Case {
    const char* what;
    std::int32_t result;
  };
  const Case cases[] = {
      {"open", VirtualChannelOpen(0, u"x", nullptr)},
      {"close", VirtualChannelClose(0, 1)},
      {"read", VirtualChannelRead(0, 1, 0, buffer, 4)},
      {"write", VirtualChannelWrite(0, 1, buffer, 4)},
      {"finish", VirtualChannelFinish(0)},
      {"finish unknown", VirtualChannelFinish(0x7FFFFFF0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.result, VC_RESULT_NO_MANAGER) << c.what;
  // All six calls fail with -1. Five of them use handle 0 and log it in that form; the sixth uses
  // 0x7FFFFFF0 and so does not match the second count.
  EXPECT_EQ(log.Main->Count("Result:-1"), 6);
  EXPECT_EQ(log.Main->Count("ChannelMgr:0 $00000000"), 5);

  VC_HANDLE mgr = Init(0);
  EXPECT_EQ(VirtualChannelFinish(mgr), 0);
  EXPECT_EQ(VirtualChannelFinish(mgr), VC_RESULT_NO_MANAGER);
}

TEST(Exports, InitFlagsSelectClientMode) {
  gInitEvents = 0;
  // Neither 0 nor 2 turns on client mode, and without it no connector is registered for the
  // manager.
  for (std::int32_t flags : {0, 2}) {
    VC_HANDLE mgr = Init(flags);
    auto m = TChannelMgr::Find(mgr);
    EXPECT_FALSE(m->ClientMode());
    EXPECT_EQ(m->SessionId(), "0"); // no session host asked
    EXPECT_EQ(GetChannelsConnectorMgr().GetConnector(*m), nullptr);
    EXPECT_EQ(VirtualChannelFinish(mgr), 0);
  }
  VC_HANDLE client = Init(1, u"client-src", u"{\"sessionId\":\"s-9\"}");
  // Keeps the manager object alive past VirtualChannelFinish, so the registry can still be asked
  // about it afterwards.
  auto m = TChannelMgr::Find(client);
  EXPECT_TRUE(m->ClientMode());
  EXPECT_EQ(m->SessionId(), "s-9");
  auto connector = GetChannelsConnectorMgr().GetConnector(*m);
  ASSERT_NE(connector, nullptr);
  EXPECT_EQ(connector->SessionId(), "s-9");
  EXPECT_EQ(connector->Origin(), oriClient);
  // No gateway connector: the channel stays unlinked.
  std::int32_t h = VirtualChannelOpen(client, u"print", nullptr);
  EXPECT_EQ(VirtualChannelWrite(client, h, "x", 1), VC_RESULT_NOT_LINKED);
  EXPECT_EQ(VirtualChannelFinish(client), 0);
  EXPECT_EQ(GetChannelsConnectorMgr().GetConnector(*m), nullptr);
  // One event for each of the flags 0, 2 and 1.
  EXPECT_EQ(gInitEvents, 3);
}

TEST(Exports, TunnelProceduresProcessWideAndPerManager) {
  // Created before the process-wide procedure is set, to show that the procedure is looked up when
  // a packet goes out and not fixed at creation.
  VC_HANDLE early = Init(0, u"t");
  TReadWriteCallback readProc = nullptr;
  EXPECT_EQ(VirtualChannelSetTunnel(0, TunnelWrite, &readProc), 0);
  EXPECT_EQ(readProc, &ReadCallback);
  VC_HANDLE later = Init(0, u"t");
  VC_HANDLE own = Init(0, u"t");
  EXPECT_EQ(VirtualChannelSetTunnel(own, OwnWrite, &readProc), 0);

  gTunnelWrites = 0;
  gOwnWrites = 0;
  // Opening a channel sends one packet. The managers early and later use the process-wide
  // procedure, which makes 2, and own uses the one set for it, which makes 1.
  for (VC_HANDLE mgr : {early, later, own})
    VirtualChannelOpen(mgr, u"c", nullptr);
  EXPECT_EQ(gTunnelWrites, 2);
  EXPECT_EQ(gOwnWrites, 1);

  readProc = nullptr;
  EXPECT_EQ(VirtualChannelSetTunnel(0x7FFFFFF0, OwnWrite, &readProc), VC_RESULT_NO_MANAGER);
  // The read procedure is handed back even though the manager is unknown and the call fails.
  EXPECT_EQ(readProc, &ReadCallback);

  // Removing the process-wide procedure: packets of managers without their own go nowhere.
  EXPECT_EQ(VirtualChannelSetTunnel(0, nullptr, &readProc), 0);
  VirtualChannelOpen(early, u"d", nullptr);
  // The count stays at 2, so the open packet of early reached no procedure. Removing it also keeps
  // it from serving later tests.
  EXPECT_EQ(gTunnelWrites, 2);
  for (VC_HANDLE mgr : {early, later, own})
    EXPECT_EQ(VirtualChannelFinish(mgr), 0);
}

TEST(Exports, ReadWithoutLimitReturnsWhenDataArrives) {
  VC_HANDLE mgr = Init(0, u"r");
  std::int32_t h = VirtualChannelOpen(mgr, u"c", nullptr);
  Link(mgr, "r", "c");
  auto reader = std::async(std::launch::async, [&] {
    char buffer[16];
    return VirtualChannelRead(mgr, h, -1, buffer, sizeof buffer);
  });
  // A limit of -1 must not be taken as "already over": the reader is still waiting after 200 ms
  // and ends when the three bytes arrive.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  TFSChannelData packet;
  packet.SourceId = "r";
  packet.Name = "c";
  packet.Cmd = VC_CMD_DATA;
  packet.Data = {1, 2, 3};
  auto bytes = EncodePacket(packet);
  ReadCallback(mgr, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  EXPECT_EQ(reader.get(), 3);
  EXPECT_EQ(VirtualChannelFinish(mgr), 0);
}
