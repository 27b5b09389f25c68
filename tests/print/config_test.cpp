// The plug-in's sections of LocalServer.ini: what reading them means, what writing them leaves,
// and that the Agent's sections and a second writer's changes survive.
#include "print/print_config.h"
#include "print_test_support.h"
#include "runtime/exceptions.h"

#include <sys/wait.h>
#include <unistd.h>

using namespace solvanta::print;
using print_test::ReadFile;
using print_test::WriteFile;

TEST(PrintConfig, ReadingTheSections) {
  const std::string file = print_test::UseFreshConfig();
  // No file: nothing selected, no redirected list.
  EXPECT_EQ(Cfg_GetSelectedPrinter(), TPrinterRecord{});
  EXPECT_FALSE(Cfg_GetSharedPrinters().has_value());
  EXPECT_EQ(GetCfgfileName(), file);

  WriteFile(file, "[channel_plugins_print]\nSelectedPrinter_Name=Laser\nSelectedPrinter_Driver=HP\n"
                  "[CHANNEL_PLUGINS_PRINT_LIST]\nSharedPrinter0=A\nSharedPrinter2=C\n");
  EXPECT_EQ(Cfg_GetSelectedPrinter(), (TPrinterRecord{"Laser", "HP", ""}));
  // Numbering stops at the first gap.
  EXPECT_EQ(Cfg_GetSharedPrinters(), std::vector<std::string>{"A"});

  WriteFile(file, "[CHANNEL_PLUGINS_PRINT_LIST]\n");
  EXPECT_EQ(Cfg_GetSharedPrinters(), std::vector<std::string>{});
}

TEST(PrintConfig, JobBoundsAndTheirDefaults) {
  const std::string file = print_test::UseFreshConfig();
  const TPrintLimits defaults{16, 1ull << 30, 4ull << 30, 40000000};
  EXPECT_EQ(Cfg_GetPrintLimits(), defaults);
  // Each setting on its own; what is no positive whole number keeps the default.
  WriteFile(file, "[channel_plugins_print_limits]\nmaxjobsperchannel=3\nMaxJobBytes=0\n"
                  "MaxTotalBytes=5e9\nMaxImagePixels=99999999999999999999\n");
  EXPECT_EQ(Cfg_GetPrintLimits(), (TPrintLimits{3, 1ull << 30, 4ull << 30, 40000000}));
  WriteFile(file, "[CHANNEL_PLUGINS_PRINT_LIMITS]\nMaxJobBytes=10\nMaxTotalBytes=20\n"
                  "MaxImagePixels=30\n");
  EXPECT_EQ(Cfg_GetPrintLimits(), (TPrintLimits{16, 10, 20, 30}));
  // A reset of the printer choice in the setup window keeps them.
  Cfg_ClearConfig();
  EXPECT_EQ(Cfg_GetPrintLimits(), (TPrintLimits{16, 10, 20, 30}));
}

TEST(PrintConfig, WritesKeepTheAgentsSections) {
  const std::string file = print_test::UseFreshConfig();
  WriteFile(file, "[WS]\nPort=6588\n[CHANNEL_PLUGINS]\nprint=1\n");

  Cfg_SaveConfig({"\\\\srv\\Laser", "", ""}, {"A", "\\\\srv\\Laser"});
  EXPECT_EQ(Cfg_GetSelectedPrinter(), (TPrinterRecord{"\\\\srv\\Laser", "", ""}));
  EXPECT_EQ(Cfg_GetSharedPrinters(), (std::vector<std::string>{"A", "\\\\srv\\Laser"}));

  // An empty list stays a present, empty section: "offer no printer".
  Cfg_SaveConfig({"none", "", ""}, {});
  EXPECT_EQ(Cfg_GetSharedPrinters(), std::vector<std::string>{});
  EXPECT_NE(ReadFile(file).find("[CHANNEL_PLUGINS_PRINT_LIST]"), std::string::npos);

  Cfg_ClearConfig();
  EXPECT_EQ(Cfg_GetSelectedPrinter(), TPrinterRecord{});
  EXPECT_FALSE(Cfg_GetSharedPrinters().has_value());

  platform::TIniFile ini;
  LoadLocalServerIni(ini);
  EXPECT_STREQ(ini.GetValue("WS", "Port", ""), "6588");
  EXPECT_STREQ(ini.GetValue("CHANNEL_PLUGINS", "print", ""), "1");
}

// Two processes rewriting the file at the same time, each its own section: with the writers'
// lock neither loses the other's keys.
TEST(PrintConfig, ConcurrentWritersLoseNothing) {
  const std::string file = print_test::UseFreshConfig();
  constexpr int kRounds = 60;
  const auto writeRounds = [](const char* section) {
    for (int i = 0; i < kRounds; ++i) {
      UpdateLocalServerIni([&](platform::TIniFile& ini) {
        ini.SetValue(section, ("Key" + std::to_string(i)).c_str(), "x");
      });
    }
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      writeRounds("WS");
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  writeRounds(CFG_SECTION_PRINT);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  platform::TIniFile ini;
  LoadLocalServerIni(ini);
  EXPECT_EQ(ini.GetSectionSize("WS"), kRounds);
  EXPECT_EQ(ini.GetSectionSize(CFG_SECTION_PRINT), kRounds);
}

TEST(PrintConfig, UnreadableFolderIsAnError) {
  print_test::UseFreshConfig();
  setenv("XDG_CONFIG_HOME", "/proc/self/no-such-folder", 1);
  EXPECT_THROW(Cfg_GetSelectedPrinter(), tolvik::Exception);
}
