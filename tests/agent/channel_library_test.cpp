// The channel library loader: where it looks (machine settings, OEM.ini, host folder) and what it
// binds, with the real channel library and a stand-in that lacks an export.
#include "sdk/channel_library.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

struct LoaderFixture : ::testing::Test {
  void SetUp() override {
    dir = fs::temp_directory_path() / ("solvanta-sdk-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    registry = dir / "registry.ini";
    ::setenv("SOLVANTA_REGISTRY", registry.c_str(), 1);
  }
  void TearDown() override {
    if (!keepLoaded) pylox::UnloadChannelLibrary();
    fs::remove(fs::path(pylox::GetHostDir()) / "OEM.ini");
    fs::remove_all(dir);
    ::unsetenv("SOLVANTA_REGISTRY");
  }
  void WriteRegistry(const std::string& text) { std::ofstream(registry) << text; }

  fs::path dir;
  fs::path registry;
  bool keepLoaded = false;
};

} // namespace

TEST_F(LoaderFixture, HostDirIsTheProgramsFolder) {
  const std::string host = pylox::GetHostDir();
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(host.back(), '/');
  EXPECT_EQ(fs::path(host).parent_path().filename(), "sdk_host");
}

TEST_F(LoaderFixture, LibraryFolderFromTheMachineSettings) {
  struct Case {
    const char* name;
    std::string registry;
    std::string oem; // OEM.ini beside the program; empty: none
    std::string expected;
  };
  const std::string host = pylox::GetHostDir();
  const std::vector<Case> cases = {
      {"no settings", "", "", host},
      {"32-bit key first",
       "[\\SOFTWARE\\Wow6432Node\\Ostrel Software\\Setups\\Solvanta\\Pylox]\nTargetDir_x86=/opt/a\n"
       "[\\SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox]\nTargetDir_x86=/opt/b/\n",
       "", "/opt/a/"},
      {"64-bit key",
       "[\\SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox]\nTargetDir_x86=/opt/b/\n", "",
       "/opt/b/"},
      {"key without the value: bare name",
       "[\\SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox]\nOther=1\n", "", ""},
      {"OEM keys", "[\\SOFTWARE\\Acme\\Pylox]\nTargetDir_x86=/opt/acme\n",
       "[PATHS]\nKey32=\\SOFTWARE\\Acme\\Nothing\nKey64=\\SOFTWARE\\Acme\\Pylox\n", "/opt/acme/"},
      {"OEM file without the keys keeps the built-in ones",
       "[\\SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox]\nTargetDir_x86=/opt/b\n",
       "[PATHS]\n", "/opt/b/"},
  };
  for (const Case& c : cases) {
    WriteRegistry(c.registry);
    const fs::path oem = fs::path(host) / "OEM.ini";
    if (c.oem.empty()) {
      fs::remove(oem);
    } else {
      std::ofstream(oem) << c.oem;
    }
    EXPECT_EQ(pylox::GetChannelLibraryDir(), c.expected) << c.name;
  }
}

TEST_F(LoaderFixture, MissingExportFailsTheLoad) {
  WriteRegistry(
      std::string("[\\SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox]\nTargetDir_x86=") +
      PARTIAL_LIBRARY_DIR + "\n");
  try {
    pylox::LoadChannelLibrary();
    FAIL() << "loaded a library without VirtualChannelWrite";
  } catch (const pylox::EChannelLibrary& e) {
    EXPECT_NE(std::string(e.what()).find("VirtualChannelWrite"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(pylox::ChannelLibraryLoaded());
  EXPECT_EQ(pylox::ChannelLibrary().VirtualChannelInit, nullptr);
}

TEST_F(LoaderFixture, NoLibraryLeavesEverythingUnbound) {
  WriteRegistry("[\\SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox]\nTargetDir_x86=" +
                dir.string() + "\n");
  EXPECT_NO_THROW(pylox::LoadChannelLibrary());
  EXPECT_FALSE(pylox::ChannelLibraryLoaded());
}

// Last in this file: the real library stays loaded to the end of the process, as in a host (its
// load-time state is meant to live as long as the process).
TEST_F(LoaderFixture, BindsAllSevenExportsOfTheRealLibrary) {
  WriteRegistry(
      std::string("[\\SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox]\nTargetDir_x86=") +
      CHANNEL_LIBRARY_DIR + "\n");
  pylox::LoadChannelLibrary();
  ASSERT_TRUE(pylox::ChannelLibraryLoaded());
  const pylox::TChannelLibrary& lib = pylox::ChannelLibrary();
  ASSERT_NE(lib.VirtualChannelRead, nullptr);
  ASSERT_NE(lib.VirtualChannelWrite, nullptr);
  ASSERT_NE(lib.VirtualChannelClose, nullptr);
  ASSERT_NE(lib.VirtualChannelSetTunnel, nullptr);
  // The binding reaches the real library: a manager made through it, opened, closed, finished.
  VC_HANDLE mgr = 0;
  ASSERT_EQ(lib.VirtualChannelInit(&mgr, 0, nullptr, u"1", nullptr), 0);
  EXPECT_NE(mgr, 0u);
  EXPECT_GE(lib.VirtualChannelOpen(mgr, u"x", nullptr), 1);
  EXPECT_EQ(lib.VirtualChannelFinish(mgr), 0);
  EXPECT_EQ(lib.VirtualChannelFinish(mgr), -1);
  // A second load keeps the binding.
  const platform::TModuleHandle handle = lib.Handle;
  pylox::LoadChannelLibrary();
  EXPECT_EQ(pylox::ChannelLibrary().Handle, handle);
  keepLoaded = true;
}
