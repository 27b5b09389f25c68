#include "channels/channels.h"
#include "platform/module.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "support/capture_sink.h"
#include "support/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace pylox;
namespace fs = std::filesystem;

namespace {

// The test program's folder is where the library looks for the link module (it is linked into
// the program) and for "Solvanta.Channels.ini".
fs::path ProgramFolder() {
  return fs::path(platform::ProgramPath()).parent_path();
}
fs::path HostModule(const char* variant, const char* file) {
  return fs::path(HOSTS_DIR) / variant / file;
}

// Holds one reference to a fake module. The platform loader keeps one instance per loaded file, so
// opening a path the library has already loaded reaches the same counters; a module nobody had
// loaded starts with fresh ones.
struct TFakeHost {
  platform::TModuleHandle Handle = nullptr;
  int* Requests = nullptr;
  const char* SessionId = nullptr;

  explicit TFakeHost(const fs::path& path) {
    Handle = platform::LoadModule(path.string());
    EXPECT_NE(Handle, nullptr) << platform::LastModuleError();
    Requests = static_cast<int*>(platform::ModuleSymbol(Handle, "fake_requests"));
    SessionId = static_cast<const char*>(platform::ModuleSymbol(Handle, "fake_session_id"));
  }
  ~TFakeHost() {
    if (Handle) platform::FreeModule(Handle);
  }
};

class SessionDataTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Removing a file that does not exist is not an error, so this also clears leftovers from an
    // aborted run.
    fs::remove(LinkModule());
    fs::remove(IniFile());
    // Variables set by a test outlive it, and TearDown leaves them alone, so they are reset here.
    testing_support::UnsetEnv("FAKE_TSLINK_JSON");
    testing_support::UnsetEnv("FAKE_FILL_ALL");
  }
  void TearDown() override {
    // Managers go before the files: a manager can keep the link module loaded, and Windows refuses
    // to delete a loaded module.
    for (auto& m : FManagers)
      m->Destroy();
    FManagers.clear();
    fs::remove(LinkModule());
    fs::remove(IniFile());
  }

  static fs::path LinkModule() { return ProgramFolder() / PLATFORM_TSLINK_MODULE; }
  static fs::path IniFile() { return ProgramFolder() / "Solvanta.Channels.ini"; }
  static void InstallLinkModule(const char* variant) {
    // Removed first: MinGW's copy_file refuses to overwrite even when asked to.
    fs::remove(LinkModule());
    fs::copy_file(HostModule(variant, PLATFORM_TSLINK_MODULE), LinkModule());
  }
  static void WriteIni(const std::string& text) { std::ofstream(IniFile()) << text; }

  // Keeps a reference in FManagers until TearDown, so a test may dereference the returned
  // temporary or ignore it.
  std::shared_ptr<TChannelMgr> ClientManager(const std::string& text = "") {
    auto mgr = TChannelMgr::Create("src", text);
    mgr->SetClientMode(true);
    FManagers.push_back(mgr);
    return mgr;
  }

  std::vector<std::shared_ptr<TChannelMgr>> FManagers;
};

struct TValues {
  std::string Session, Broker, Network, Url;
  bool operator==(const TValues&) const = default;
};
// Lets a failed comparison print the four values as readable text.
std::ostream& operator<<(std::ostream& os, const TValues& v) {
  return os << v.Session << " | " << v.Broker << " | " << v.Network << " | " << v.Url;
}
TValues ValuesOf(const TChannelMgr& mgr) {
  return {mgr.SessionId(), mgr.BrokerId(), mgr.NetworkId(), mgr.Url()};
}

} // namespace

TEST_F(SessionDataTest, WithoutHostsTheDefaultsFillWhatTheTextLeftOpen) {
  // The default session id is this user's login session's own, never one shared by everybody.
  const std::string session = platform::DefaultSessionId();
  EXPECT_NE(session, "12345678");
  EXPECT_FALSE(session.empty());
  EXPECT_EQ(ValuesOf(*ClientManager()), (TValues{session, "*", "*", "http://127.0.0.1:7880/"}));
  EXPECT_EQ(ValuesOf(*ClientManager(R"({"brokerId":"b-1"})")),
            (TValues{session, "b-1", "*", "http://127.0.0.1:7880/"}));
  // Not in client mode nothing is looked up.
  auto plain = TChannelMgr::Create("src", "");
  EXPECT_EQ(ValuesOf(*plain), (TValues{"0", "", "", ""}));
  plain->Destroy();
}

TEST_F(SessionDataTest, ConfigurationFileNextToTheProgram) {
  // No network id is given, so that value still falls through to the default "*".
  WriteIni("[GATEWAY]\nSessionId=ini-session\nbrokerid=ini-broker\nurl=http://ini/\n");
  EXPECT_EQ(ValuesOf(*ClientManager()), (TValues{"ini-session", "ini-broker", "*", "http://ini/"}));
  // The file only fills what is still at its initial value.
  EXPECT_EQ(ValuesOf(*ClientManager(R"({"sessionId":"mine","url":"u"})")),
            (TValues{"mine", "ini-broker", "*", "u"}));
}

TEST_F(SessionDataTest, WebSessionHostAnswersWhenTheProgramHasItLoaded) {
  InstallLinkModule("tslink");
  WriteIni("[Gateway]\nbrokerid=ini-broker\n");
  // Must be loaded before the manager is created, or the lookup would not find the host in the
  // process.
  TFakeHost web(HostModule("webdesk", PLATFORM_WEBDESK_MODULE));
  auto mgr = ClientManager(R"({"brokerId":"text-broker"})");
  EXPECT_EQ(ValuesOf(*mgr),
            (TValues{"web-session", "text-broker", "web-net", "https://gateway.example/"}));
  EXPECT_EQ(web.Requests[1], 1);
  EXPECT_STREQ(web.SessionId, "web-session");

  TFakeHost link(LinkModule());
  EXPECT_EQ(link.Requests[13], 0); // the link module was not asked
}

TEST_F(SessionDataTest, WebSessionHostWithoutTheExportEndsTheSearch) {
  InstallLinkModule("tslink");
  WriteIni("[Gateway]\nsessionid=ini-session\n");
  TFakeHost web(HostModule("webdesk_noexport", PLATFORM_WEBDESK_MODULE));
  // Even the defaults are skipped: the session stays "0", neither "ini-session" nor "12345678".
  EXPECT_EQ(ValuesOf(*ClientManager()), (TValues{"0", "", "", ""}));
  TFakeHost link(LinkModule());
  EXPECT_EQ(link.Requests[13], 0);
}

TEST_F(SessionDataTest, HostAnswerWithoutTerminatorGivesTheWholeBuffer) {
  testing_support::SetEnv("FAKE_FILL_ALL", "1");
  TFakeHost web(HostModule("webdesk", PLATFORM_WEBDESK_MODULE));
  auto mgr = ClientManager();
  // With no zero in the answer, only the buffer's size bounds the text, hence exactly 1024
  // characters.
  EXPECT_EQ(mgr->SessionId(), std::string(1024, 'w'));
}

TEST_F(SessionDataTest, LinkModuleJsonIsAskedOncePerManager) {
  InstallLinkModule("tslink");
  WriteIni("[Gateway]\nsessionid=ini-session\n");
  // A direct link's url carries the Agent's secret: it is used as given, and never logged.
  const std::string url = "ws://127.0.0.1:6588/?agentsecret=0123abcdef&AgentSecret=f00d&x=1";
  testing_support::SetEnv("FAKE_TSLINK_JSON",
                          R"({"sessionId":"ts-7","networkId":"n","url":")" + url + R"("})");
  testing_support::LogCapture log;
  auto first = ClientManager(R"({"brokerId":"b"})");
  EXPECT_EQ(ValuesOf(*first), (TValues{"ts-7", "b", "n", url}));
  // Both spellings of the key are masked, while the harmless x=1 after them stays readable.
  EXPECT_TRUE(log.Main->Has("agentsecret=<hidden>&AgentSecret=<hidden>&x=1"));
  EXPECT_FALSE(log.Main->Has("0123abcdef"));
  EXPECT_FALSE(log.Main->Has("f00d"));
  TFakeHost link(LinkModule());
  EXPECT_EQ(link.Requests[13], 1);
  EXPECT_EQ(link.Requests[1], 1);
  EXPECT_STREQ(link.SessionId, "ts-7");
  EXPECT_TRUE(
      log.Main->Has(R"(DLLExtChannelCmd GetParameter(CMD_EXT_REQUEST_JSON):{"sessionId":"ts-7")"));

  // The first manager is still alive, yet its answer is not reused: the count rises from 1 to 2.
  ClientManager();
  EXPECT_EQ(link.Requests[13], 2);
}

TEST_F(SessionDataTest, LinkModuleAnswersThatChangeNothing) {
  struct Case {
    const char* variant;
    const char* json;
  };
  // A JSON array, and a module without the export: neither the values nor the file are used.
  const Case cases[] = {{"tslink", R"(["sessionId","x"])"}, {"tslink_noexport", "{}"}};
  for (const auto& c : cases) {
    InstallLinkModule(c.variant);
    WriteIni("[Gateway]\nsessionid=ini-session\n");
    testing_support::SetEnv("FAKE_TSLINK_JSON", c.json);
    // Not made through ClientManager, whose list would hold a second reference and keep the module
    // loaded past the reset below.
    auto mgr = TChannelMgr::Create("src", "");
    mgr->SetClientMode(true);
    EXPECT_EQ(ValuesOf(*mgr), (TValues{"0", "", "", ""})) << c.variant;
    mgr->Destroy();
    mgr.reset(); // unloads the link module before the next variant replaces it
  }
}
