// Shared by the Agent program's tests: the offscreen Qt application, and a fixture that gives
// each test its own configuration folder (XDG_CONFIG_HOME) and plug-in note file, with the real
// channel library loaded and kept, as in the Agent, so inspecting plug-ins never unloads it.
#pragma once

#include "agent_test_support.h"
#include "platform/ini.h"
#include "sdk/channel_library.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace agent_program_test {

namespace fs = std::filesystem;

inline QApplication& GuiApp() {
  static int argc = 1;
  static char name[] = "agent_program_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A configuration folder of the test's own (XDG_CONFIG_HOME) and the file inside it.
class AgentProgram : public ::testing::Test {
protected:
  void SetUp() override {
    GuiApp();
    static const bool loaded = [] {
      agent_test::PrepareMachineSettings(CHANNEL_LIBRARY_DIR);
      pylox::LoadChannelLibrary();
      return true;
    }();
    ASSERT_TRUE(loaded && pylox::ChannelLibraryLoaded());
    FDir = fs::temp_directory_path() /
           ("solvanta-agentprog-" + std::to_string(QCoreApplication::applicationPid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    ::setenv("XDG_CONFIG_HOME", FDir.c_str(), 1);
    FPluginLog = (FDir / "plugins.log").string();
    ::setenv("SOLVANTA_TEST_PLUGIN_LOG", FPluginLog.c_str(), 1);
    ::unsetenv("SOLVANTA_TEST_SETUP_OPEN");
  }
  void TearDown() override { fs::remove_all(FDir); }

  fs::path Ini() const { return FDir / "Solvanta" / "LocalServer.ini"; }
  void WriteIni(const std::string& text) {
    fs::create_directories(Ini().parent_path());
    std::ofstream(Ini()) << text;
  }
  void LoadIni(platform::TIniFile& ini) const {
    ini.Reset();
    ASSERT_GE(ini.LoadFile(Ini().c_str()), 0);
  }

  fs::path FDir;
  std::string FPluginLog;
};

inline std::vector<std::string> Lines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

} // namespace agent_program_test
