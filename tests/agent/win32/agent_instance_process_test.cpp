// The Windows Agent program as processes under the system's own process calls: a second start of
// the same command line ends at once with 0 and has the first show its window; a start with
// another command line is an Agent of its own; the hidden window closed from outside (as
// taskkill does) ends the program with 0. Without a display the processes run on wine's null
// graphics driver, which has windows but no notification area: the Agent then runs without a
// tray icon, as on a machine where nobody is at the desktop.
#include "wine_prefix_settings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The program's path as the build names it; a path of the build machine (under wine) is reached
// through wine's drive Z:, which is the machine's root.
std::wstring AgentPath() {
  std::wstring path = L"" AGENT_PROGRAM_W;
  if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  return path;
}

struct TProcess {
  PROCESS_INFORMATION Info{};
  bool Started = false;

  explicit TProcess(const std::wstring& commandLine) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring line = commandLine;
    Started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &Info) != FALSE;
  }
  ~TProcess() {
    if (!Started) return;
    if (WaitForSingleObject(Info.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(Info.hProcess, 99);
      WaitForSingleObject(Info.hProcess, 5000);
    }
    CloseHandle(Info.hThread);
    CloseHandle(Info.hProcess);
  }
  // The exit code within ms, or -1 while it still runs.
  long ExitCode(DWORD ms) const {
    if (WaitForSingleObject(Info.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(Info.hProcess, &code);
    return static_cast<long>(code);
  }
};

struct TFound {
  DWORD Pid;
  HWND Window = nullptr;
};

BOOL CALLBACK FindAgentWindow(HWND window, LPARAM param) {
  auto* found = reinterpret_cast<TFound*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  wchar_t className[64] = {};
  GetClassNameW(window, className, 64);
  if (pid == found->Pid && std::wstring(className) == L"SolvantaAgentWindow") {
    found->Window = window;
    return FALSE;
  }
  return TRUE;
}

// The main window of the Agent process pid, once it exists and its door for show requests is
// open (the door comes after the window); null when neither appears within ms.
HWND AgentWindow(DWORD pid, DWORD ms) {
  const ULONGLONG until = GetTickCount64() + ms;
  do {
    TFound found{pid};
    EnumWindows(FindAgentWindow, reinterpret_cast<LPARAM>(&found));
    HWND door = nullptr;
    while ((door = FindWindowExW(HWND_MESSAGE, door, L"SolvantaAgentShowDoor", nullptr))) {
      DWORD doorPid = 0;
      GetWindowThreadProcessId(door, &doorPid);
      if (doorPid == pid && found.Window != nullptr) return found.Window;
    }
    Sleep(100);
  } while (GetTickCount64() < until);
  return nullptr;
}

bool BecomesVisible(HWND window, DWORD ms) {
  const ULONGLONG until = GetTickCount64() + ms;
  do {
    if (IsWindowVisible(window)) return true;
    Sleep(50);
  } while (GetTickCount64() < until);
  return false;
}

class AgentInstanceTest : public ::testing::Test {
protected:
  void SetUp() override {
    UseHeadlessWinePrefixSettings();
  }
  // A command line of this test run alone, so that no other Agent shares its instance name.
  std::wstring CommandLine(const std::wstring& extra = {}) const {
    return L"\"" + AgentPath() + L"\" instance-test-" + std::to_wstring(GetCurrentProcessId()) +
           extra;
  }
};

TEST_F(AgentInstanceTest, SecondStartEndsAndTheFirstShowsItsWindow) {
  TProcess first(CommandLine());
  ASSERT_TRUE(first.Started);
  HWND window = AgentWindow(first.Info.dwProcessId, 30000);
  ASSERT_NE(window, nullptr) << "the first Agent opened no window";
  EXPECT_FALSE(IsWindowVisible(window)) << "the Agent starts hidden";

  TProcess second(CommandLine());
  ASSERT_TRUE(second.Started);
  EXPECT_EQ(second.ExitCode(20000), 0) << "the second start did not end with 0";
  EXPECT_TRUE(BecomesVisible(window, 10000)) << "the first Agent was not asked to show itself";
  EXPECT_EQ(first.ExitCode(0), -1) << "the first Agent ended";

  // Letter case and spaces do not make another instance.
  std::wstring upper = CommandLine();
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  TProcess third(upper + L"  ");
  ASSERT_TRUE(third.Started);
  EXPECT_EQ(third.ExitCode(20000), 0) << "a start differing in case and spaces ran again";
}

TEST_F(AgentInstanceTest, AnotherCommandLineIsAnAgentOfItsOwn) {
  TProcess first(CommandLine(L" one"));
  TProcess other(CommandLine(L" two"));
  ASSERT_TRUE(first.Started && other.Started);
  EXPECT_NE(AgentWindow(first.Info.dwProcessId, 30000), nullptr);
  EXPECT_NE(AgentWindow(other.Info.dwProcessId, 30000), nullptr);
  EXPECT_EQ(first.ExitCode(0), -1);
  EXPECT_EQ(other.ExitCode(0), -1);
}

TEST_F(AgentInstanceTest, HiddenWindowClosedFromOutsideEndsTheProgram) {
  TProcess agent(CommandLine(L" close"));
  ASSERT_TRUE(agent.Started);
  HWND window = AgentWindow(agent.Info.dwProcessId, 30000);
  ASSERT_NE(window, nullptr);
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(agent.ExitCode(20000), 0) << "the Agent did not end, or not cleanly";
  // The name is free again: the next start of the same command line runs.
  TProcess again(CommandLine(L" close"));
  ASSERT_TRUE(again.Started);
  EXPECT_NE(AgentWindow(again.Info.dwProcessId, 30000), nullptr);
  EXPECT_EQ(again.ExitCode(0), -1);
}

// The installation's start at login (the machine's Run value) adds "/login": for a user who turned
// start at login off in the Agent, that start ends at once; otherwise it is the same Agent as the
// user's own start of the program.
TEST_F(AgentInstanceTest, TheMachinesStartAtLoginHonoursTheUsersSwitch) {
  const wchar_t* settings = L"Software\\Ostrel Software\\Solvanta\\Agent";
  const auto setOff = [&](bool off) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, settings, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const DWORD zero = 0;
    if (off)
      RegSetValueExW(key, L"MachineStartAtLogin", 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&zero), sizeof zero);
    else
      RegDeleteValueW(key, L"MachineStartAtLogin");
    RegCloseKey(key);
  };
  struct TSwitchBack {
    std::function<void(bool)> Set;
    ~TSwitchBack() { Set(false); }
  } back{setOff};

  setOff(true);
  {
    TProcess turnedOff(CommandLine(L" login /login"));
    ASSERT_TRUE(turnedOff.Started);
    EXPECT_EQ(turnedOff.ExitCode(20000), 0) << "a start the user turned off did not end with 0";
    EXPECT_EQ(AgentWindow(turnedOff.Info.dwProcessId, 0), nullptr);
  }

  setOff(false);
  TProcess atLogin(CommandLine(L" login /LOGIN"));
  ASSERT_TRUE(atLogin.Started);
  HWND window = AgentWindow(atLogin.Info.dwProcessId, 30000);
  ASSERT_NE(window, nullptr) << "the machine's start at login ran no Agent";
  TProcess users(CommandLine(L" login"));
  ASSERT_TRUE(users.Started);
  EXPECT_EQ(users.ExitCode(20000), 0) << "the user's own start ran a second Agent";
  EXPECT_TRUE(BecomesVisible(window, 10000));
  EXPECT_EQ(atLogin.ExitCode(0), -1);
}

} // namespace
