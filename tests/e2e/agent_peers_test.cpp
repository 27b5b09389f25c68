// Browsers as peers of their own, against the real Agent program, the real print plug-in and the
// private CUPS: what one browser does on its print channel is neither seen nor touched by
// another, and a flood of instance requests from one browser costs nothing once it has gone.
#include "agent/agent_test_support.h"
#include "print/messages.h"
#include "print/xps_documents.h"
#include "private_cups.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;
using agent_test::LocalUrl;
using agent_test::TTestClient;
using pylox::TFSChannelData;
using namespace solvanta::print;

namespace {

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A GUID text of the form the print channel takes.
std::string NewGuid() {
  std::random_device random;
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%04X%08X}", random(), random() & 0xFFFF,
                random() & 0xFFFF, random() & 0xFFFF, random() & 0xFFFF, random());
  return text;
}

class AgentPeers : public ::testing::Test {
protected:
  void SetUp() override {
    agent_test::App();
    FCups = e2e_test::LoadCups();
    ASSERT_FALSE(FCups.Main.empty()) << "SOLVANTA_TEST_CUPS_DIR names no private CUPS";
    FDir = fs::temp_directory_path() /
           ("agent-peers-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    for (const char* sub : {"bin", "config/Solvanta", "tmp", "out"})
      fs::create_directories(FDir / sub);
    for (const char* file : {"Solvanta.Channels.Agent", "libSolvanta.Channels.so",
                             "Solvanta.Channels.Print.so", "Solvanta.Channels.Print.XpsRender"})
      fs::copy_file(fs::path(SOLVANTA_BIN_DIR) / file, FDir / "bin" / file);
    std::ofstream(FDir / "config" / "Solvanta" / "LocalServer.ini")
        << "[WS]\nPort=" << agent_test::FreePort() << "\n";
    FAgent.Start((FDir / "bin" / "Solvanta.Channels.Agent").string(), {},
                 {{"XDG_CONFIG_HOME", (FDir / "config").string()},
                  {"QT_QPA_PLATFORM", "offscreen"},
                  {"SOLVANTA_REGISTRY", (FDir / "no-registry.ini").string()},
                  {"CUPS_SERVER", FCups.Main},
                  {"TMPDIR", (FDir / "tmp").string()}},
                 (FDir / "out" / "agent.out").string(), (FDir / "out" / "agent.err").string());
    ASSERT_TRUE(agent_test::WaitUntil([&] {
      const std::string out = ReadAll(FDir / "out" / "agent.out");
      const std::size_t at = out.find("Server started at ");
      if (at == std::string::npos) return false;
      FPort = std::atoi(out.c_str() + at + 18);
      return true;
    })) << ReadAll(FDir / "out" / "agent.err");
    FSecret = agent_test::AgentSecret((FDir / "config").string());
    ASSERT_FALSE(FSecret.empty());
  }

  void TearDown() override {
    ::kill(FAgent.Pid(), SIGTERM);
    FAgent.Wait(20000);
    if (!HasFailure()) fs::remove_all(FDir);
  }

  // A browser (here a program with the Agent's secret) whose print channel is linked.
  TFSChannelData Connect(TTestClient& client) {
    client.SetSecret(FSecret);
    if (!client.Open(LocalUrl(FPort))) return {};
    for (;;) {
      TFSChannelData open = client.WaitPacket(VC_CMD_OPEN);
      if (open.Cmd == 255) return {};
      if (open.Name != "print") continue;
      client.SendPacket(Packet(open, VC_CMD_LINK));
      return open;
    }
  }

  static TFSChannelData Packet(const TFSChannelData& open, std::uint32_t cmd,
                               const TBytes& data = {}) {
    return TFSChannelData{.SessionId = "S1",
                          .SourceId = open.SourceId,
                          .Name = open.Name,
                          .MgrHandle = open.MgrHandle,
                          .Origin = pylox::oriClient,
                          .Cmd = cmd,
                          .Data = data};
  }

  // The next reply on the channel of `open` (an empty record with MsgType 0 after a time-out).
  static TBytes Reply(TTestClient& client, const TFSChannelData& open, int timeoutMs = 10000) {
    for (;;) {
      TFSChannelData packet = client.WaitPacket(VC_CMD_DATA, timeoutMs);
      if (packet.Cmd == 255) return {};
      if (packet.MgrHandle == open.MgrHandle) return packet.Data;
    }
  }

  static TBytes BeginRaw(const std::string& guid) {
    return Encode(TPrintChannelMsgPrintActionData{.MsgType = MSG_TYPE_PRINT_ACTION_DATA,
                                                  .Action = ACTION_BEGIN_DOC,
                                                  .UniqueID = guid,
                                                  .DocumentType = PRINT_TYPE_RAW,
                                                  .PrinterName = "RawCapture",
                                                  .Data = "peers"});
  }
  static TBytes PrintData(const std::string& guid, const std::string& bytes) {
    return Encode(
        TPrintChannelMsgPrintActionRawData{.MsgType = MSG_TYPE_PRINT_RAW_DATA,
                                           .Action = ACTION_PRINT,
                                           .UniqueID = guid,
                                           .RawSize = static_cast<int>(bytes.size()),
                                           .RawData = TBytes(bytes.begin(), bytes.end())});
  }
  static TBytes EndDoc(const std::string& guid) {
    return Encode(TPrintChannelMsgPrintAction{
        .MsgType = MSG_TYPE_PRINT_ACTION, .Action = ACTION_END_DOC, .UniqueID = guid});
  }

  // Sends one job request and takes its answer: the acknowledgement, and for the beginning and
  // the end of a job the status that follows it. True when it was acknowledged.
  static bool Request(TTestClient& client, const TFSChannelData& open, const TBytes& request) {
    client.SendPacket(Packet(open, VC_CMD_DATA, request));
    const TBytes ack = Reply(client, open);
    if (ack.empty() || Decode<TPrintChannelMsg>(ack).MsgType != MSG_TYPE_PRINT_ACTION_RESPONSE)
      return false;
    const std::int32_t action = Decode<TPrintChannelMsgAction>(request).Action;
    if (action == ACTION_PRINT) return true;
    const auto status = Decode<TPrinterStatusResponse>(Reply(client, open));
    return status.ResponseType == RESPONSE_TYPE_PRINTER_STATUS;
  }

  // A whole raw job on the channel of `open`; true when every step was acknowledged.
  static bool PrintRaw(TTestClient& client, const TFSChannelData& open, const std::string& bytes) {
    const std::string guid = NewGuid();
    return Request(client, open, BeginRaw(guid)) && Request(client, open, PrintData(guid, bytes)) &&
           Request(client, open, EndDoc(guid));
  }

  // The Agent's peak resident memory so far, in MiB.
  long AgentPeakMiB() const {
    std::ifstream status("/proc/" + std::to_string(FAgent.Pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
    return -1;
  }

  // A job of one document in one request; the error reply it ends with (MsgType 0 if none).
  static TPrintChannelMsgError FailedJob(TTestClient& client, const TFSChannelData& open,
                                         std::int32_t type, const std::string& document) {
    const std::string guid = NewGuid();
    const TBytes begin =
        Encode(TPrintChannelMsgPrintActionData{.MsgType = MSG_TYPE_PRINT_ACTION_DATA,
                                               .Action = ACTION_BEGIN_DOC,
                                               .UniqueID = guid,
                                               .DocumentType = type,
                                               .PrinterName = "PdfQueue",
                                               .Data = "bomb"});
    if (!Request(client, open, begin)) return {};
    for (const TBytes& request : {PrintData(guid, document), EndDoc(guid)}) {
      client.SendPacket(Packet(open, VC_CMD_DATA, request));
      const TBytes reply = Reply(client, open, 120000);
      if (!reply.empty() && Decode<TPrintChannelMsg>(reply).MsgType == MSG_TYPE_ERROR)
        return Decode<TPrintChannelMsgError>(reply);
      if (Decode<TPrintChannelMsgAction>(request).Action == ACTION_END_DOC)
        Reply(client, open); // the status after a successful end
    }
    return {};
  }

  // Whether a capture file of the raw queue holds exactly `bytes`.
  bool Captured(const std::string& bytes) {
    return agent_test::WaitUntil(
        [&] {
          std::error_code error;
          for (const auto& entry : fs::directory_iterator(FCups.CaptureDir, error))
            if (ReadAll(entry.path()) == bytes) return true;
          return false;
        },
        30000);
  }

  e2e_test::TCups FCups;
  fs::path FDir;
  testing_support::ChildProcess FAgent;
  int FPort = 0;
  std::string FSecret;
};

} // namespace

TEST_F(AgentPeers, ASecondBrowserNeitherSeesNorTouchesTheFirstOnesJob) {
  TTestClient owner, other;
  const TFSChannelData mine = Connect(owner);
  ASSERT_NE(mine.MgrHandle, 0u);
  const TFSChannelData theirs = Connect(other);
  ASSERT_NE(theirs.MgrHandle, 0u);

  const std::string guid = NewGuid();
  ASSERT_TRUE(Request(owner, mine, BeginRaw(guid)));

  // On its own channel the job is unknown to the other browser.
  other.SendPacket(Packet(theirs, VC_CMD_DATA, EndDoc(guid)));
  const auto refused = Decode<TPrintChannelMsgError>(Reply(other, theirs));
  EXPECT_EQ(refused.MsgType, MSG_TYPE_ERROR);
  EXPECT_EQ(refused.ErrorCode, ERROR_CODE_DOCUMENT_NOT_FOUND);
  // Addressed to the owner's channel, nothing of it arrives anywhere.
  other.SendPacket(Packet(mine, VC_CMD_DATA, PrintData(guid, "planted by another browser")));
  other.SendPacket(Packet(mine, VC_CMD_DATA, EndDoc(guid)));
  other.SendPacket(Packet(mine, VC_CMD_UNLINK));

  const std::string document = "peers document " + NewGuid();
  ASSERT_TRUE(Request(owner, mine, PrintData(guid, document)));
  ASSERT_TRUE(Request(owner, mine, EndDoc(guid)));
  EXPECT_TRUE(Captured(document)); // exactly the owner's bytes, nothing planted in between

  agent_test::Pump(300);
  for (const QByteArray& m : owner.Binary) {
    const TFSChannelData packet =
        pylox::DecodePacket(m.constData(), static_cast<std::size_t>(m.size()));
    EXPECT_NE(packet.MgrHandle, theirs.MgrHandle) << "command " << packet.Cmd;
  }
  for (const QByteArray& m : other.Binary) {
    const TFSChannelData packet =
        pylox::DecodePacket(m.constData(), static_cast<std::size_t>(m.size()));
    EXPECT_NE(packet.MgrHandle, mine.MgrHandle) << "command " << packet.Cmd;
  }
}

TEST_F(AgentPeers, InstanceRequestFloodLeavesPrintingWorkingForTheNextBrowser) {
  {
    TTestClient flood;
    const TFSChannelData open = Connect(flood);
    ASSERT_NE(open.MgrHandle, 0u);
    for (int i = 0; i < 10000; ++i)
      flood.SendPacket(Packet(open, VC_CMD_INSTANCE));
    // The plug-in's Init manager and 64 instances: no more channels open, however long one waits.
    auto opens = [&] {
      int count = 0;
      for (const QByteArray& m : flood.Binary)
        count += pylox::DecodePacket(m.constData(), static_cast<std::size_t>(m.size())).Cmd ==
                 VC_CMD_OPEN;
      return count;
    };
    ASSERT_TRUE(agent_test::WaitUntil([&] { return opens() >= 65; }, 60000)) << opens();
    agent_test::Pump(1000);
    EXPECT_EQ(opens(), 65);
    // The flooding browser itself still prints.
    const std::string document = "flooder's own document " + NewGuid();
    EXPECT_TRUE(PrintRaw(flood, open, document));
    EXPECT_TRUE(Captured(document));
  }
  TTestClient next;
  const TFSChannelData open = Connect(next);
  ASSERT_NE(open.MgrHandle, 0u);
  const std::string document = "next browser's document " + NewGuid();
  EXPECT_TRUE(PrintRaw(next, open, document));
  EXPECT_TRUE(Captured(document));
  EXPECT_NE(::kill(FAgent.Pid(), 0), -1); // the Agent is still there
}

// Documents built to exhaust the Agent: an image whose header declares 16000 x 16000 pixels and an
// XPS page holding such an image. Each is refused with the bound it hit; the Agent's memory never
// holds the pixels, and it prints the next document.
TEST_F(AgentPeers, ImageAndXpsBombsAreRefusedAndTheAgentPrintsAfterwards) {
  TTestClient client;
  const TFSChannelData open = Connect(client);
  ASSERT_NE(open.MgrHandle, 0u);
  const std::string png = print_test::MakePng(16000, 16000);

  const TPrintChannelMsgError image = FailedJob(client, open, PRINT_TYPE_BITMAP, png);
  EXPECT_EQ(image.MsgType, MSG_TYPE_ERROR);
  EXPECT_NE(image.ErrorMessage.find("pixels"), std::string::npos) << image.ErrorMessage;

  const TPrintChannelMsgError xps =
      FailedJob(client, open, PRINT_TYPE_XPS, print_test::MakeXpsWithImage(png, 16000, 16000));
  EXPECT_EQ(xps.MsgType, MSG_TYPE_ERROR);
  EXPECT_NE(xps.ErrorMessage.find("needs more memory than"), std::string::npos) << xps.ErrorMessage;

  // Decoding either would have taken 1 GiB; the Agent stays far below.
  EXPECT_LT(AgentPeakMiB(), 400);
  const std::string document = "after the bombs " + NewGuid();
  EXPECT_TRUE(PrintRaw(client, open, document));
  EXPECT_TRUE(Captured(document));
}
