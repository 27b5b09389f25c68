// The Agent program's parts: its configuration in LocalServer.ini, the plug-in inspection and
// list rules, the free-port search, and the instance name and check.
#include "agent/config.h"
#include "agent/free_port.h"
#include "agent/main_window.h"
#include "agent/one_instance.h"
#include "agent/plugin_list.h"
#include "agent_program_fixture.h"
#include "print/print_config.h"

#include <QTcpServer>

namespace {

using agent_program_test::AgentProgram;

// The fixture gives each test an empty configuration folder, so the first load finds no
// LocalServer.ini and returns the built-in values. The saves after it create and update the file
// there.
TEST_F(AgentProgram, ConfigurationDefaultsAndSavedSections) {
  const pylox::TAgentConfig defaults = pylox::LoadConfig();
  EXPECT_EQ(defaults.Protocol, "ws");
  EXPECT_EQ(defaults.Port, 6588);

  // The print plug-in's section written before stays when the Agent writes its own.
  solvanta::print::UpdateLocalServerIni([](platform::TIniFile& ini) {
    ini.SetValue(solvanta::print::CFG_SECTION_PRINT, solvanta::print::CFG_SELECTED_NAME, "P1");
  });
  // Plug-ins are stored in list order under numbered keys starting at Lib0, so two paths give Lib0
  // and Lib1.
  pylox::SaveConfig(defaults, {"/opt/a.so", "/opt/b.so"});
  platform::TIniFile ini;
  LoadIni(ini);
  EXPECT_STREQ(ini.GetValue("WS", "Binding", ""), "127.0.0.1");
  EXPECT_STREQ(ini.GetValue("WS", "Protocol", ""), "ws");
  EXPECT_STREQ(ini.GetValue("WS", "Port", ""), "6588");
  EXPECT_STREQ(ini.GetValue("CHANNEL_PLUGINS", "Lib0", ""), "/opt/a.so");
  EXPECT_STREQ(ini.GetValue("CHANNEL_PLUGINS", "Lib1", ""), "/opt/b.so");
  EXPECT_STREQ(
      ini.GetValue(solvanta::print::CFG_SECTION_PRINT, solvanta::print::CFG_SELECTED_NAME, ""),
      "P1");

  // The plug-in section is rewritten, not merged.
  pylox::SaveConfig(defaults, {"/opt/c.so"});
  // LoadIni resets the object before reading, so a Lib1 left from the earlier load cannot hide
  // what the file now holds.
  LoadIni(ini);
  EXPECT_STREQ(ini.GetValue("CHANNEL_PLUGINS", "Lib0", ""), "/opt/c.so");
  // The nullptr default tells a missing key from one with an empty value: the shorter list must
  // leave no Lib1 behind.
  EXPECT_EQ(ini.GetValue("CHANNEL_PLUGINS", "Lib1", nullptr), nullptr);
}

TEST_F(AgentProgram, ConfiguredPortAndProtocol) {
  // Ports below 2 fall back to 6588, as does a missing Port line (the empty text); 2 is the lowest
  // value kept. The protocol must survive the fallback.
  const struct {
    const char* Text;
    int Port;
  } cases[] = {{"Port=0", 6588}, {"Port=1", 6588},    {"Port=-7", 6588},
               {"", 6588},       {"Port=7000", 7000}, {"Port=2", 2}};
  for (const auto& c : cases) {
    WriteIni(std::string("[WS]\nProtocol=wss\n") + c.Text + "\n");
    const pylox::TAgentConfig config = pylox::LoadConfig();
    EXPECT_EQ(config.Port, c.Port) << c.Text;
    EXPECT_EQ(config.Protocol, "wss");
  }
}

TEST_F(AgentProgram, FreePortSkipsTakenAndReservedPorts) {
  // Four consecutive ports are needed because the searches below are expected to return base + 1,
  // base + 2 and base + 3.
  const int base = agent_test::FreePortRun(4);
  ASSERT_NE(base, 0);
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, static_cast<quint16>(base)));
  EXPECT_EQ(pylox::FindFreePort(base, true, 60), base + 1);
  // Released by the search, but reserved for a minute: the next search moves on.
  EXPECT_EQ(pylox::FindFreePort(base, true, 60), base + 2);
  // Starting at base + 1, the search passes the two ports reserved by the calls above, base + 1
  // and base + 2, and ends at base + 3.
  EXPECT_EQ(pylox::FindFreePort(base + 1, true, 0), base + 3);

  // With 0 as the start there is no base to count from, so only the lower limit of the result can
  // be checked.
  const int random = pylox::FindFreePort(0, true, 60);
  EXPECT_GE(random, 1025);
}

TEST_F(AgentProgram, InstanceNames) {
  const struct {
    const char* Source;
    const char* Name;
  } cases[] = {{"abc", "YWJj"},
               {"A B C", "YWJj"},
               {" a b c ", "YWJj"},
               {"?"
                "?>",
                "Pz8_"},
               {"?"
                "?"
                "?",
                "Pz8_"},
               {"/usr/bin/x", "L3Vzci9iaW4veA=="}};
  for (const auto& c : cases)
    EXPECT_EQ(tolvik::InstanceName(c.Source), c.Name) << c.Source;
  EXPECT_EQ(tolvik::InstanceName("/OPT/Solvanta/Agent --X"),
            tolvik::InstanceName("/opt/solvanta/agent--x"));
}

TEST_F(AgentProgram, InstanceNameLengthLimit) {
  // The process id makes the name differ between test programs running at the same time, and the
  // padding with q brings the source to an exact length.
  const std::string tag = std::to_string(QCoreApplication::applicationPid());
  // 195 bytes give 260 characters of base64, the longest name allowed; 196 give 264.
  const std::string longest = tolvik::InstanceName(tag + std::string(195 - tag.size(), 'q'));
  ASSERT_EQ(longest.size(), 260u);
  EXPECT_TRUE(tolvik::HoldInstanceName(longest, false));
  // Released before the next attempt, so that the refusal below comes from the length and not from
  // a name still held.
  tolvik::ReleaseInstance();
  const std::string tooLong = tolvik::InstanceName(tag + std::string(196 - tag.size(), 'q'));
  ASSERT_GT(tooLong.size(), tolvik::INSTANCE_NAME_MAX);
  EXPECT_FALSE(tolvik::HoldInstanceName(tooLong, false));
  tolvik::ReleaseInstance();
}

TEST_F(AgentProgram, PluginInspection) {
  pylox::TPluginData data;
  EXPECT_EQ(pylox::GetPluginData(TEST_PLUGIN_DIR "scan_plugin.so", data),
            pylox::TPluginCheck::Valid);
  EXPECT_EQ(data.SupportedChannels, "print;scan");
  EXPECT_FALSE(data.HasSetup);

  // The file name is appended directly, so GetCurDir must return a path ending in a separator.
  EXPECT_EQ(pylox::GetPluginData(pylox::TFrmMain::GetCurDir() + "alpha_setup.so", data),
            pylox::TPluginCheck::Valid);
  EXPECT_TRUE(data.HasSetup);
  EXPECT_EQ(data.FriendlyName, "Alpha");
  EXPECT_TRUE(data.IsMainSetup);

  // The channel library itself is a module without SupportedChannels.
  EXPECT_EQ(pylox::GetPluginData(CHANNEL_LIBRARY_DIR "libSolvanta.Channels.so", data),
            pylox::TPluginCheck::Invalid);
  EXPECT_EQ(pylox::GetPluginData(FDir.string() + "/missing.so", data),
            pylox::TPluginCheck::NotLoadable);
}

TEST_F(AgentProgram, PluginListRules) {
  const std::string dir = TEST_PLUGIN_DIR;
  // One shared channel is enough to refuse a plug-in: scan_plugin.so handles print and scan, so it
  // collides with print_plugin.so on print alone. The same file twice reports the duplicate
  // library, not the channel clash.
  const struct {
    std::vector<std::string> Files;
    std::vector<bool> Added;
    std::string Warning;
  } cases[] = {
      {{"print_plugin.so", "scan_plugin.so"},
       {true, false},
       "Channel \"print\" is already handled by " + dir + "print_plugin.so"},
      {{"scan_plugin.so", "scanonly_plugin.so"},
       {true, false},
       "Channel \"scan\" is already handled by " + dir + "scan_plugin.so"},
      {{"echo_plugin.so", "echo_plugin.so"}, {true, false}, "Library already added"},
      {{"echo_plugin.so", "second_plugin.so"}, {true, true}, ""},
  };
  for (const auto& c : cases) {
    // A new list for each case, since channels taken in one case would block plug-ins in the next.
    pylox::TPluginList list;
    std::string warning;
    for (std::size_t i = 0; i < c.Files.size(); ++i) {
      const pylox::TAddOutcome outcome = list.TryToAdd(dir + c.Files[i]);
      EXPECT_EQ(outcome.Added, c.Added[i]) << c.Files[i];
      // An empty warning does not overwrite an earlier one, so the comparison sees the last
      // warning given, or an empty text when there was none.
      if (!outcome.Warning.empty()) warning = outcome.Warning;
    }
    EXPECT_EQ(warning, c.Warning);
  }

  pylox::TPluginList list;
  list.TryToAdd(dir + "scan_plugin.so");
  ASSERT_EQ(list.Items().size(), 1u);
  // The display text is built from the plug-in's own "print;scan", with a comma and a space in
  // place of the semicolon.
  EXPECT_EQ(list.Items()[0].Text, "print, scan");
  EXPECT_EQ(list.Items()[0].Tag, 0);
  // A library that loads but fails the inspection as a plug-in is not added either.
  EXPECT_FALSE(list.TryToAdd(CHANNEL_LIBRARY_DIR "libSolvanta.Channels.so").Added);
}

} // namespace
