// The Agent's Windows parts in this process: the dispatcher onto the thread's message loop (order,
// calls from other threads, calls dropped with the dispatcher), the instance name and the named
// mutex, the Run key entry (in a key of the test's own), and the HMAC on CNG against the
// standard's test vector.
#include "agent/hmac_sha256.h"
#include "agent/one_instance.h"
#include "agent/owner_dispatcher.h"
#include "agent/websocket_server.h"
#include "agent/win32/run_key_autostart.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the thread's messages until done() or ms passed.
template <typename F> bool PumpUntil(F done, DWORD ms) {
  const ULONGLONG until = GetTickCount64() + ms;
  MSG message;
  while (!done()) {
    if (GetTickCount64() > until) return false;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(1);
  }
  return true;
}

TEST(Win32Dispatcher, RunsCallsOnItsThreadInPostedOrder) {
  auto dispatcher = solvanta::MakeThreadDispatcher();
  const DWORD owner = GetCurrentThreadId();
  std::vector<int> seen;
  std::vector<DWORD> threads;
  std::thread poster([&] {
    for (int i = 0; i < 500; ++i)
      dispatcher->Post([&, i] {
        seen.push_back(i);
        threads.push_back(GetCurrentThreadId());
      });
  });
  poster.join();
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 500; }, 10000));
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
    ASSERT_EQ(threads[static_cast<std::size_t>(i)], owner);
  }
}

TEST(Win32Dispatcher, DropsCallsStillQueuedWhenItGoes) {
  bool ran = false, later = false;
  {
    auto dispatcher = solvanta::MakeThreadDispatcher();
    dispatcher->Post([&] { ran = true; });
  }
  auto next = solvanta::MakeThreadDispatcher();
  next->Post([&] { later = true; });
  ASSERT_TRUE(PumpUntil([&] { return later; }, 10000));
  EXPECT_FALSE(ran);
}

TEST(Win32InstanceName, FollowsTheCommandLine) {
  struct TCase {
    std::string Source, Name;
  } cases[] = {
      {"abc", "YWJj"},
      {"A B C", "YWJj"},           // spaces removed, lower case
      {"C:\\Agent.exe", "YzpcYWdlbnQuZXhl"},
      {"\xC3\x84", "w6Q="},        // "Ä" folds to "ä" (UTF-8 c3 a4)
      {"???", "Pz8_"},             // "/" of base64 becomes "_"
      {">>>", "Pj4_"},             // and so does "+"
  };
  for (const TCase& c : cases) EXPECT_EQ(tolvik::InstanceName(c.Source), c.Name) << c.Source;
}

TEST(Win32InstanceName, SecondHolderOfANameFails) {
  const std::string name = "SolvantaInstanceTest" + std::to_string(GetCurrentProcessId());
  EXPECT_TRUE(tolvik::HoldInstanceName(name, false));
  // The mutex is held by this process: a second holder (here the same process asking again, as a
  // second process would find it) sees it existing.
  EXPECT_FALSE(tolvik::HoldInstanceName(name, false));
  EXPECT_FALSE(tolvik::HoldInstanceName(std::string(tolvik::INSTANCE_NAME_MAX + 1, 'a'), false));
  tolvik::ReleaseInstance();
}

TEST(Win32RunKey, WritesReadsAndRemovesTheEntry) {
  const std::wstring key =
      L"Software\\SolvantaTests\\Run" + std::to_wstring(GetCurrentProcessId());
  pylox::TRunKeyAutostart autostart("C:\\Program Files\\Solvanta\\Solvanta.Channels.Agent.exe", key);
  EXPECT_FALSE(autostart.Enabled());
  autostart.SetEnabled(true);
  EXPECT_TRUE(autostart.Enabled());
  wchar_t data[512] = {};
  DWORD bytes = sizeof data;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key.c_str(), pylox::RUN_VALUE_NAME, RRF_RT_REG_SZ,
                         nullptr, data, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(data), L"\"C:\\Program Files\\Solvanta\\Solvanta.Channels.Agent.exe\"");
  // An entry naming another program is not this one's.
  pylox::TRunKeyAutostart other("C:\\Other\\Agent.exe", key);
  EXPECT_FALSE(other.Enabled());
  autostart.SetEnabled(false);
  EXPECT_FALSE(autostart.Enabled());
  autostart.SetEnabled(false); // removing an absent entry is no error
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\SolvantaTests");
}

TEST(Win32Hmac, MatchesTheStandardVector) {
  // RFC 4231, test case 2.
  const std::string key = "Jefe";
  std::array<unsigned char, pylox::HMAC_SHA256_BYTES> out{};
  ASSERT_TRUE(pylox::HmacSha256(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                                "what do ya want for nothing?", out));
  std::string hex;
  for (unsigned char b : out) {
    static const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// No TLS library in this build: wss is refused, never served in the clear, and plain ws still
// listens after it.
TEST(Win32WebSocketServer, RefusesWssAndServesWs) {
  solvanta::TsgWebSocketServer server;
  server.SetTlsFiles("cert.pem", "key.pem");
  try {
    server.Start("127.0.0.1", 0, true);
    FAIL() << "wss started without TLS";
  } catch (const solvanta::ETlsSetup& e) {
    EXPECT_NE(std::string(e.what()).find("Protocol=ws"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(server.Active());
  server.Start("127.0.0.1", 0, false);
  EXPECT_TRUE(server.Active());
  server.Stop();
}

} // namespace
