// Start at login on Linux: the user's autostart entry alone, and beside the entry an installation
// puts into the system's autostart folder for every user, which only a user's entry of the same
// name with Hidden=true turns off.
#include "agent/autostart.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string kProgram = "/usr/lib/solvanta/agent/Solvanta.Channels.Agent";

class XdgAutostartFolders : public ::testing::Test {
protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() /
           ("solvanta-autostart-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }

  pylox::TXdgAutostart Autostart(const std::string& program = kProgram) const {
    return pylox::TXdgAutostart(program, (FDir / "user").string(),
                                {(FDir / "first").string(), (FDir / "system").string()});
  }
  void Put(const std::string& folder, const std::string& name, const std::string& text) const {
    fs::create_directories(FDir / folder);
    std::ofstream(FDir / folder / name) << text;
  }
  std::string UserEntry() const {
    std::ifstream in(FDir / "user" / "solvanta-agent.desktop");
    if (!in) return "(none)";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void PutSystemEntry(const std::string& folder = "system", const std::string& extra = "") const {
    Put(folder, "solvanta-agent.desktop",
        "[Desktop Entry]\nType=Application\nName=Solvanta Agent\nExec=solvanta-agent\n" + extra);
  }

  fs::path FDir;
};

TEST_F(XdgAutostartFolders, WithoutASystemEntryTheUsersOwnEntryStartsTheProgram) {
  pylox::TXdgAutostart autostart = Autostart();
  EXPECT_FALSE(autostart.Enabled());
  autostart.SetEnabled(true);
  EXPECT_TRUE(autostart.Enabled());
  EXPECT_EQ(UserEntry(), pylox::TXdgAutostart::EntryText(kProgram));
  // Another Agent's entry is not this one's start.
  EXPECT_FALSE(Autostart("/opt/elsewhere/Solvanta.Channels.Agent").Enabled());
  autostart.SetEnabled(false);
  EXPECT_FALSE(autostart.Enabled());
  EXPECT_EQ(UserEntry(), "(none)");
}

TEST_F(XdgAutostartFolders, TheSystemsEntryIsTurnedOffAndOnForThisUserOnly) {
  PutSystemEntry();
  pylox::TXdgAutostart autostart = Autostart();
  EXPECT_TRUE(autostart.Enabled()); // the installation starts it for everybody
  autostart.SetEnabled(false);
  EXPECT_FALSE(autostart.Enabled());
  EXPECT_NE(UserEntry().find("\nHidden=true\n"), std::string::npos) << UserEntry();
  autostart.SetEnabled(true);
  EXPECT_TRUE(autostart.Enabled());
  EXPECT_EQ(UserEntry(), "(none)"); // the system's entry starts it again
  // The system's entry is never touched.
  EXPECT_TRUE(fs::exists(FDir / "system" / "solvanta-agent.desktop"));
}

TEST_F(XdgAutostartFolders, TheMostImportantSystemFolderDecides) {
  PutSystemEntry("system");
  PutSystemEntry("first", "Hidden=true\n"); // an administrator turned it off for the machine
  pylox::TXdgAutostart autostart = Autostart();
  EXPECT_FALSE(autostart.Enabled());
  autostart.SetEnabled(true);
  EXPECT_TRUE(autostart.Enabled());
  EXPECT_EQ(UserEntry(), pylox::TXdgAutostart::EntryText(kProgram));
}

TEST_F(XdgAutostartFolders, AnEarlierAgentsEntryCountsAndGoesWithTheSwitch) {
  Put("user", "solvanta-channels-agent.desktop", pylox::TXdgAutostart::EntryText(kProgram));
  pylox::TXdgAutostart autostart = Autostart();
  EXPECT_TRUE(autostart.Enabled());
  autostart.SetEnabled(false);
  EXPECT_FALSE(autostart.Enabled());
  EXPECT_FALSE(fs::exists(FDir / "user" / "solvanta-channels-agent.desktop"));
  // One of another program under the earlier name is left alone.
  Put("user", "solvanta-channels-agent.desktop", pylox::TXdgAutostart::EntryText("/opt/x/Agent"));
  autostart.SetEnabled(true);
  EXPECT_TRUE(fs::exists(FDir / "user" / "solvanta-channels-agent.desktop"));
  EXPECT_TRUE(autostart.Enabled());
}

} // namespace
