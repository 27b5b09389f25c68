// The plug-in host end to end: real plug-in shared objects that open channels with the real
// channel library, loaded through the same loader as the host, and real WebSocket clients.
#include "agent/local_server_instance.h"
#include "agent/ws_security.h"
#include "agent_test_support.h"
#include "sdk/channel_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using namespace agent_test;
using pylox::TFSChannelData;
using pylox::TWSLocalServerInstance;

namespace {

std::string Plugin(const char* name) {
  return std::string(TEST_PLUGIN_DIR) + name + ".so";
}

struct HostFixture : ::testing::Test {
  void SetUp() override {
    App();
    dir = PrepareMachineSettings(CHANNEL_LIBRARY_DIR);
    log = dir + "/plugins.log";
    std::filesystem::remove(log);
    ::setenv("SOLVANTA_TEST_PLUGIN_LOG", log.c_str(), 1);
    pylox::LoadChannelLibrary();
    ASSERT_TRUE(pylox::ChannelLibraryLoaded());
    host = std::make_unique<TWSLocalServerInstance>();
    ASSERT_TRUE(host->TunnelBound());
  }
  void TearDown() override {
    host.reset();
    std::filesystem::remove_all(dir);
  }
  void StartHost() {
    port = FreePort();
    host->Start("127.0.0.1", port, false);
    ASSERT_TRUE(host->Connector().GetActive()) << host->Connector().LastError();
  }
  std::vector<std::string> PluginLog() const {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  std::string dir, log;
  int port = 0;
  std::unique_ptr<TWSLocalServerInstance> host;
};

// The open packet of a plug-in's channel, as a client receives it after connecting.
TFSChannelData WaitOpen(TTestClient& client, const std::string& name) {
  for (;;) {
    TFSChannelData packet = client.WaitPacket(VC_CMD_OPEN);
    if (packet.Cmd == 255 || packet.Name == name) return packet;
  }
}

// The packet a relay sends to link or feed the plug-in's channel named in `open`.
TFSChannelData ToPlugin(const TFSChannelData& open, std::uint32_t cmd,
                        const std::string& data = {}) {
  return TFSChannelData{.SessionId = "S1",
                        .SourceId = open.SourceId,
                        .Name = open.Name,
                        .MgrHandle = open.MgrHandle,
                        .PacketNumber = 1,
                        .Origin = pylox::oriClient,
                        .Cmd = cmd,
                        .Data = std::vector<std::uint8_t>(data.begin(), data.end())};
}

// Links the channel and sends data; returns the echo's payload (empty after a time-out).
std::string RoundTrip(TTestClient& client, const TFSChannelData& open, const std::string& data,
                      int timeoutMs = 10000) {
  client.SendPacket(ToPlugin(open, VC_CMD_DATA, data));
  for (;;) {
    TFSChannelData packet = client.WaitPacket(VC_CMD_DATA, timeoutMs);
    if (packet.Cmd == 255) return {};
    if (packet.MgrHandle == open.MgrHandle)
      return std::string(packet.Data.begin(), packet.Data.end());
  }
}

} // namespace

TEST_F(HostFixture, PluginsAreCheckedWhenLoaded) {
  struct Case {
    const char* file;
    bool loaded;
    std::vector<std::string> channels;
  };
  const std::vector<Case> cases = {
      {"echo_plugin", true, {"echo"}}, {"scan_plugin", true, {"print", "scan"}},
      {"noinit_plugin", false, {}},  // SupportedChannels without Init
      {"longlist_plugin", true, {}}, // its list does not fit: hosted with no channel
      {"missing_plugin", false, {}},
  };
  for (const Case& c : cases)
    host->AddPlugin(Plugin(c.file));
  ASSERT_EQ(host->Plugins().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(host->Plugins()[i]->Loaded(), cases[i].loaded) << cases[i].file;
    EXPECT_EQ(host->Plugins()[i]->SupportedChannels(), cases[i].channels) << cases[i].file;
  }
  host->ClearPlugins();
  // The refused plug-in was freed without a call of Finish.
  EXPECT_EQ(PluginLog(),
            (std::vector<std::string>{"echo Finish", "scan Finish", "longlist Finish"}));
}

TEST_F(HostFixture, SessionAndSourceOfTheHost) {
  EXPECT_EQ(host->Connector().SessionId(), "SID" + pylox::GetProcessIdString());
  EXPECT_EQ(host->Connector().SourceId(), pylox::GetProcessIdString());
}

TEST_F(HostFixture, InitForEveryBrowserFinishOnceInOrder) {
  host->AddPlugin(Plugin("echo_plugin"));
  host->AddPlugin(Plugin("second_plugin"));
  host->AddPlugin(Plugin("noinit_plugin"));
  StartHost();
  TTestClient first, second;
  ASSERT_TRUE(first.Open(LocalUrl(port)));
  ASSERT_TRUE(WaitUntil([&] { return PluginLog().size() == 2; }));
  ASSERT_TRUE(second.Open(LocalUrl(port)));
  ASSERT_TRUE(WaitUntil([&] { return PluginLog().size() == 4; }));
  host->ClearPlugins();
  EXPECT_EQ(PluginLog(), (std::vector<std::string>{"echo Init", "second Init", "echo Init",
                                                   "second Init", "echo Finish", "second Finish"}));
}

TEST_F(HostFixture, BrowserReachesThePluginAndGetsTheEcho) {
  host->AddPlugin(Plugin("echo_plugin"));
  StartHost();
  TTestClient client;
  ASSERT_TRUE(client.Open(LocalUrl(port)));

  const TFSChannelData announcement = client.WaitPacket(VC_CMD_INTERNAL);
  ASSERT_EQ(announcement.Cmd, static_cast<std::uint32_t>(VC_CMD_INTERNAL));
  EXPECT_EQ(std::string(announcement.Data.begin(), announcement.Data.end()),
            R"({"sessionId":"SID)" + pylox::GetProcessIdString() + R"(","keepChannels":true})");

  const TFSChannelData open = WaitOpen(client, "echo");
  ASSERT_EQ(open.Cmd, static_cast<std::uint32_t>(VC_CMD_OPEN));
  EXPECT_EQ(open.SourceId, pylox::GetProcessIdString());
  EXPECT_EQ(open.Origin, static_cast<std::uint32_t>(pylox::oriServer));
  EXPECT_NE(open.MgrHandle, 0u);

  // Not linked yet: the plug-in's answer is refused by its own channel, nothing comes back.
  EXPECT_EQ(RoundTrip(client, open, "early", 1000), "");
  client.SendPacket(ToPlugin(open, VC_CMD_LINK));
  EXPECT_EQ(RoundTrip(client, open, "hello plug-in"), "hello plug-in");
  EXPECT_EQ(RoundTrip(client, open, std::string(70000, 'x')), std::string(70000, 'x'));
}

// A plug-in busy with one browser's packet holds neither that connection's pings nor the other
// browsers; the held connection's packets follow in order once it is free. Beyond the bound of
// waiting bytes the Agent waits for room (the sender's packets are all delivered), and closes a
// connection whose plug-ins make none in time, while the others go on.
TEST_F(HostFixture, APluginBusyWithAPacketHoldsNobodyElse) {
  const std::string release = dir + "/release";
  ::setenv("SOLVANTA_TEST_PLUGIN_RELEASE", release.c_str(), 1);
  host->AddPlugin(Plugin("echo_plugin"));
  host->SetDeliveryBounds(1024 * 1024, std::chrono::milliseconds(60000));
  // A browser connected with its echo channel linked; the channel's open packet.
  const auto linked = [this](TTestClient& client) {
    EXPECT_TRUE(client.Open(LocalUrl(port)));
    const TFSChannelData open = WaitOpen(client, "echo");
    client.SendPacket(ToPlugin(open, VC_CMD_LINK));
    EXPECT_EQ(RoundTrip(client, open, "linked"), "linked");
    return open;
  };
  StartHost();
  TTestClient held;
  TTestClient other;
  const TFSChannelData heldOpen = linked(held);
  const TFSChannelData otherOpen = linked(other);

  const auto dataOf = [](const TFSChannelData& packet) {
    return std::string(packet.Data.begin(), packet.Data.end());
  };
  const std::string piece(600 * 1024, 'b');
  held.SendPacket(ToPlugin(heldOpen, VC_CMD_DATA, "hold"));
  held.SendPacket(ToPlugin(heldOpen, VC_CMD_DATA, "after"));
  EXPECT_EQ(RoundTrip(other, otherOpen, "meanwhile"), "meanwhile");
  bool pong = false;
  QObject::connect(&held.Socket(), &QWebSocket::pong, [&pong] { pong = true; });
  held.Socket().ping();
  EXPECT_TRUE(WaitUntil([&pong] { return pong; }, 10000));
  EXPECT_EQ(held.WaitPacket(VC_CMD_DATA, 200).Cmd, 255u); // still held
  // Two pieces behind the held packet pass the bound: the second waits for room, which comes
  // when the plug-in is let go.
  for (int i = 0; i < 2; ++i)
    held.SendPacket(ToPlugin(heldOpen, VC_CMD_DATA, piece));
  std::thread releaser([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ofstream(release) << "go";
  });
  for (const std::string& expected : {std::string("hold"), std::string("after"), piece, piece})
    EXPECT_EQ(dataOf(held.WaitPacket(VC_CMD_DATA, 60000)), expected);
  releaser.join();
  EXPECT_FALSE(held.Disconnected);

  // Held again, and no room comes within the wait: the connection is closed.
  host->Stop();
  host->SetDeliveryBounds(1024 * 1024, std::chrono::milliseconds(300));
  std::filesystem::remove(release);
  StartHost();
  TTestClient stuck;
  TTestClient fine;
  const TFSChannelData stuckOpen = linked(stuck);
  const TFSChannelData fineOpen = linked(fine);
  stuck.SendPacket(ToPlugin(stuckOpen, VC_CMD_DATA, "hold"));
  for (int i = 0; i < 2; ++i)
    stuck.SendPacket(ToPlugin(stuckOpen, VC_CMD_DATA, piece));
  EXPECT_TRUE(WaitUntil([&stuck] { return stuck.Disconnected; }, 60000));
  std::ofstream(release) << "go";
  EXPECT_EQ(RoundTrip(fine, fineOpen, "still here"), "still here");
}

// The packets a client got, decoded.
static std::vector<TFSChannelData> Received(const TTestClient& client) {
  std::vector<TFSChannelData> packets;
  for (const QByteArray& m : client.Binary)
    packets.push_back(pylox::DecodePacket(m.constData(), static_cast<size_t>(m.size())));
  return packets;
}

// Each browser is a peer of its own: it gets the announcement and the packets of its own managers
// only, and what it sends for another browser's manager reaches nobody.
TEST_F(HostFixture, TwoBrowsersEachWithTheirOwnManager) {
  host->AddPlugin(Plugin("echo_plugin"));
  StartHost();
  TTestClient first, second;
  ASSERT_TRUE(first.Open(LocalUrl(port)));
  const TFSChannelData firstOpen = WaitOpen(first, "echo");
  ASSERT_TRUE(second.Open(LocalUrl(port)));
  const TFSChannelData secondOpen = WaitOpen(second, "echo");
  ASSERT_NE(firstOpen.MgrHandle, 0u);
  ASSERT_NE(secondOpen.MgrHandle, 0u);
  EXPECT_NE(firstOpen.MgrHandle, secondOpen.MgrHandle);

  first.SendPacket(ToPlugin(firstOpen, VC_CMD_LINK));
  second.SendPacket(ToPlugin(secondOpen, VC_CMD_LINK));
  EXPECT_EQ(RoundTrip(first, firstOpen, "one"), "one");
  EXPECT_EQ(RoundTrip(second, secondOpen, "two"), "two");

  // The second browser tries to feed and to unlink the first one's channel.
  second.SendPacket(ToPlugin(firstOpen, VC_CMD_DATA, "stolen"));
  second.SendPacket(ToPlugin(firstOpen, VC_CMD_UNLINK));
  // And to pass off the host's own word that the first one left.
  second.SendPacket(ToPlugin(firstOpen, VC_CMD_EVENT, std::string(1, VC_EVENT_DISCONNECTED)));
  EXPECT_EQ(RoundTrip(first, firstOpen, "still linked"), "still linked");
  Pump(200);

  int announcements = 0;
  for (const TFSChannelData& packet : Received(first)) {
    announcements += packet.Cmd == VC_CMD_INTERNAL;
    EXPECT_NE(packet.MgrHandle, secondOpen.MgrHandle) << "cmd " << packet.Cmd;
    EXPECT_NE(std::string(packet.Data.begin(), packet.Data.end()), "stolen");
  }
  EXPECT_EQ(announcements, 1); // the second browser's announcement went to it alone
  for (const TFSChannelData& packet : Received(second)) {
    EXPECT_NE(packet.MgrHandle, firstOpen.MgrHandle) << "cmd " << packet.Cmd;
    EXPECT_NE(std::string(packet.Data.begin(), packet.Data.end()), "stolen");
  }
}

// Instance requests of one browser are bounded; the managers made for a browser are told when it
// leaves, and the plug-in lets them go, so a flood costs nothing lasting and the next browser is
// served as the first was.
TEST_F(HostFixture, InstanceRequestsAreBoundedAndManagersGoWithTheirBrowser) {
  host->AddPlugin(Plugin("echo_plugin"));
  StartHost();
  std::string floodId;
  {
    TTestClient flood;
    ASSERT_TRUE(flood.Open(LocalUrl(port)));
    const TFSChannelData open = WaitOpen(flood, "echo");
    ASSERT_TRUE(WaitUntil([&] { return host->Connector().ConnectionCount() == 1; }));
    floodId = host->Connector().Connections().front();
    for (int i = 0; i < 10000; ++i)
      flood.SendPacket(ToPlugin(open, VC_CMD_INSTANCE));
    const size_t bound = pylox::TConnectionPeers::kDefaultMaxInstanceRequests;
    // The Init manager and one per admitted request; each new manager announces its channel.
    ASSERT_TRUE(WaitUntil(
        [&] {
          int opens = 0;
          for (const TFSChannelData& packet : Received(flood))
            opens += packet.Cmd == VC_CMD_OPEN;
          return opens == static_cast<int>(bound) + 1;
        },
        30000));
    Pump(500);
    EXPECT_EQ(host->Peers().ManagerCount(floodId), bound + 1);
    int instances = 0;
    for (const std::string& line : PluginLog())
      instances += line == "echo instance";
    EXPECT_EQ(instances, static_cast<int>(bound));
    // Still served within the bound.
    flood.SendPacket(ToPlugin(open, VC_CMD_LINK));
    EXPECT_EQ(RoundTrip(flood, open, "alive"), "alive");
  }
  // The browser left: each of its managers heard so and was finished by the plug-in.
  ASSERT_TRUE(WaitUntil(
      [&] {
        int told = 0;
        for (const std::string& line : PluginLog())
          told += line == "echo disconnected";
        return told == static_cast<int>(pylox::TConnectionPeers::kDefaultMaxInstanceRequests) + 1;
      },
      10000));
  EXPECT_EQ(host->Peers().ManagerCount(floodId), 0u);

  TTestClient next;
  ASSERT_TRUE(next.Open(LocalUrl(port)));
  const TFSChannelData open = WaitOpen(next, "echo");
  next.SendPacket(ToPlugin(open, VC_CMD_LINK));
  EXPECT_EQ(RoundTrip(next, open, "next browser"), "next browser");
}

TEST_F(HostFixture, MisbehavingBrowsersChangeNothingForTheOthers) {
  host->AddPlugin(Plugin("echo_plugin"));
  StartHost();
  TTestClient good;
  ASSERT_TRUE(good.Open(LocalUrl(port)));
  const TFSChannelData open = WaitOpen(good, "echo");
  good.SendPacket(ToPlugin(open, VC_CMD_LINK));
  ASSERT_EQ(RoundTrip(good, open, "before"), "before");

  {
    TTestClient garbage;
    ASSERT_TRUE(garbage.Open(LocalUrl(port)));
    garbage.Socket().sendBinaryMessage(QByteArray(1000, '\xff'));
    garbage.Socket().sendTextMessage("{\"not\": \"a packet\"}");
    TTestClient huge;
    ASSERT_TRUE(huge.Open(LocalUrl(port)));
    huge.Socket().sendBinaryMessage(QByteArray(16 * 1024 * 1024, '\xff'));
    TTestClient quitter;
    ASSERT_TRUE(quitter.Open(LocalUrl(port)));
    quitter.Socket().sendBinaryMessage(QByteArray(4 * 1024 * 1024, '\x0a'));
    quitter.Socket().abort(); // gone in the middle of its message
    Pump(500);
    EXPECT_EQ(garbage.Socket().state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(huge.Socket().state(), QAbstractSocket::ConnectedState);
  }
  ASSERT_TRUE(WaitUntil([&] { return host->Connector().ConnectionCount() == 1; }));
  EXPECT_EQ(RoundTrip(good, open, "after"), "after");
}

TEST_F(HostFixture, PluginWritesWithoutActiveConnectorOrBrowserAreDropped) {
  host->AddPlugin(Plugin("echo_plugin"));
  const TFSChannelData stray{.SourceId = "1", .Name = "x", .MgrHandle = 9, .Cmd = VC_CMD_DATA};
  const std::vector<std::uint8_t> strayBytes = pylox::EncodePacket(stray);
  const auto straySize = static_cast<std::int32_t>(strayBytes.size());
  EXPECT_EQ(pylox::TunnelWrite(9, strayBytes.data(), straySize), 0); // not started
  StartHost();
  TTestClient client;
  ASSERT_TRUE(client.Open(LocalUrl(port)));
  const TFSChannelData open = WaitOpen(client, "echo");
  const TFSChannelData own{
      .SourceId = open.SourceId, .Name = "echo", .MgrHandle = open.MgrHandle, .Cmd = VC_CMD_DATA};
  const std::vector<std::uint8_t> bytes = pylox::EncodePacket(own);
  const auto size = static_cast<std::int32_t>(bytes.size());
  const size_t before = client.Binary.size();
  // A manager that no browser's Init or request made belongs to nobody.
  EXPECT_EQ(pylox::TunnelWrite(9, strayBytes.data(), straySize), 0);
  EXPECT_EQ(pylox::TunnelWrite(open.MgrHandle, bytes.data(), size), 0);
  ASSERT_TRUE(client.WaitMessages(before + 1)); // the browser's own manager passed
  host->Stop();
  EXPECT_EQ(pylox::TunnelWrite(open.MgrHandle, bytes.data(), size), 0);
  host.reset();
  EXPECT_EQ(pylox::TunnelWrite(open.MgrHandle, bytes.data(), size), 0); // no host at all
  Pump(100);
  EXPECT_EQ(client.Binary.size(), before + 1);
}

TEST_F(HostFixture, WritesFromManyThreadsWhileBrowsersComeAndGo) {
  host->AddPlugin(Plugin("echo_plugin"));
  StartHost();
  TTestClient steady;
  ASSERT_TRUE(steady.Open(LocalUrl(port)));
  const TFSChannelData open = WaitOpen(steady, "echo");
  const size_t before = steady.Binary.size();

  constexpr int kWritesPerThread = 1500;
  std::atomic<int> finished{0};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      const TFSChannelData packet{.SourceId = open.SourceId,
                                  .Name = "thread" + std::to_string(t),
                                  .MgrHandle = open.MgrHandle,
                                  .Cmd = VC_CMD_DATA,
                                  .Data = std::vector<std::uint8_t>(200, std::uint8_t(t))};
      const std::vector<std::uint8_t> bytes = pylox::EncodePacket(packet);
      for (int i = 0; i < kWritesPerThread; ++i) {
        pylox::TunnelWrite(open.MgrHandle, bytes.data(), static_cast<std::int32_t>(bytes.size()));
        ++written;
      }
      ++finished;
    });
  }
  for (int round = 0; finished < 3 || round < 5; ++round) {
    TTestClient passing;
    passing.Open(LocalUrl(port));
    Pump(5);
    if (round % 2 == 0) passing.Socket().abort();
  }
  for (std::thread& writer : writers)
    writer.join();
  const int total = written;
  // Every write reached the steady browser whole and in one piece; the passing browsers' own
  // managers wrote only to them.
  ASSERT_TRUE(WaitUntil(
      [&] {
        int data = 0;
        for (size_t i = before; i < steady.Binary.size(); ++i) {
          const QByteArray& m = steady.Binary[i];
          data +=
              pylox::DecodePacket(m.constData(), static_cast<size_t>(m.size())).Cmd == VC_CMD_DATA;
        }
        return data == total;
      },
      30000));
  Pump(100);
  EXPECT_EQ(steady.Binary.size(), before + static_cast<size_t>(total));
  host->Stop();
}

TEST_F(HostFixture, SecuritySettingsFromTheConfiguration) {
  const TlsFiles tls = MakeTestCertificate();
  ASSERT_FALSE(tls.Cert.empty()) << "openssl could not make a test certificate";
  const std::string ini = tls.Dir + "/LocalServer.ini";
  std::ofstream(ini) << "[WS]\nCertFile=cert.pem\nKeyFile=" << tls.Key
                     << "\nAllowedOrigins= https://portal.example , http://localhost:8080\n";
  const pylox::TWSSecuritySettings settings = pylox::ReadWSSecuritySettings(ini);
  EXPECT_EQ(settings.CertFile, tls.Cert); // relative to the configuration's folder
  EXPECT_EQ(settings.AllowedOrigins, "https://portal.example , http://localhost:8080");
  pylox::ApplyWSSecuritySettings(settings, host->Connector());

  host->AddPlugin(Plugin("echo_plugin"));
  port = FreePort();
  host->Start("127.0.0.1", port, true);
  ASSERT_TRUE(host->Connector().GetActive()) << host->Connector().LastError();

  TTestClient page("https://portal.example"), stranger("https://evil.example"), plain;
  page.SetSsl(TrustOnly(tls.Cert));
  stranger.SetSsl(TrustOnly(tls.Cert));
  EXPECT_FALSE(stranger.Open(LocalUrl(port, true)));
  EXPECT_FALSE(plain.Open(LocalUrl(port), 3000));
  ASSERT_TRUE(page.Open(LocalUrl(port, true)));
  const TFSChannelData open = WaitOpen(page, "echo");
  page.SendPacket(ToPlugin(open, VC_CMD_LINK));
  EXPECT_EQ(RoundTrip(page, open, "over tls"), "over tls");
  EXPECT_EQ(host->Connector().ConnectionCount(), 1);
  std::filesystem::remove_all(tls.Dir);
}

// What the window lists of the browsers: each connection when it opens and when it goes, and the
// remote sessions of the packets it was let to deliver; a packet for a manager that is not the
// connection's names no session.
TEST_F(HostFixture, ConnectionEventsTellOpenSessionsAndClose) {
  std::vector<std::string> events;
  host->SetOnConnectionEvent([&](pylox::TConnectionEvent kind, const std::string& connId,
                                 const std::string& detail) {
    const char* name = kind == pylox::TConnectionEvent::Opened    ? "opened"
                       : kind == pylox::TConnectionEvent::Session ? "session"
                                                                  : "closed";
    events.push_back(std::string(name) + " " + detail + (connId.empty() ? " no id" : ""));
  });
  host->AddPlugin(Plugin("echo_plugin"));
  StartHost();
  {
    TTestClient client;
    ASSERT_TRUE(client.Open(LocalUrl(port)));
    const TFSChannelData open = WaitOpen(client, "echo");
    client.SendPacket(ToPlugin(open, VC_CMD_LINK));
    TFSChannelData other = ToPlugin(open, VC_CMD_DATA, "second session");
    other.SessionId = "S2";
    client.SendPacket(other);
    EXPECT_EQ(client.WaitPacket(VC_CMD_DATA).Cmd, static_cast<std::uint32_t>(VC_CMD_DATA));
    TFSChannelData foreign = ToPlugin(open, VC_CMD_DATA, "not its manager");
    foreign.SessionId = "FOREIGN";
    foreign.MgrHandle = open.MgrHandle + 1000;
    client.SendPacket(foreign);
    EXPECT_EQ(RoundTrip(client, open, "last"), "last");
    client.Socket().close();
    ASSERT_TRUE(WaitUntil([&] { return !events.empty() && events.back().rfind("closed", 0) == 0; }));
  }
  // A program presenting the secret: no origin.
  EXPECT_EQ(events, (std::vector<std::string>{"opened ", "session S1", "session S2", "session S1",
                                              "closed "}));
}
