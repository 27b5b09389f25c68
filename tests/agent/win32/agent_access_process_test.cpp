// Who may connect to the Windows Agent program, against raw clients on a loopback socket: a page
// nobody allowed (with nobody at a desktop to ask), a program without the Agent's secret or with
// a wrong one, a handshake head larger than the server reads, are all turned away before the
// WebSocket opens; a program presenting the secret from the user's "Agent.secret" gets in.
// Another user's process cannot be made under wine (it has a single user and no second token),
// so the refusal of another user's socket is tested on Linux only.
#include "wine_prefix_settings.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::wstring AgentPath() {
  std::wstring path = L"" AGENT_PROGRAM_W;
  if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  return path;
}

std::wstring ConfigFolder() {
  wchar_t path[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, path);
  return std::wstring(path) + L"\\Solvanta";
}

int FreeLoopbackPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(s);
  return ntohs(address.sin_port);
}

// The status line of the server's answer to head, or "" when it closed without one.
std::string Answer(int port, const std::string& head) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  DWORD timeout = 15000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return "no connection";
  }
  send(s, head.data(), static_cast<int>(head.size()), 0);
  std::string got;
  char buffer[1024];
  while (got.find("\r\n") == std::string::npos) {
    const int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  closesocket(s);
  return got.substr(0, got.find("\r\n"));
}

// As Answer, asked again (up to three times) when the server closed without a word: under wine
// the system's table of socket owners, which the Agent's peer check reads, names a client's
// process only once the client has used its socket; the Agent waits a bounded moment for that,
// and a peer still unnamed then (on a loaded machine) is closed unanswered, as an unknown peer
// must be. The decisions on who gets in are what this test is about.
std::string Decision(int port, const std::string& head) {
  std::string status;
  for (int attempt = 0; attempt < 3 && status.empty(); ++attempt) {
    if (attempt > 0) Sleep(500);
    status = Answer(port, head);
  }
  return status;
}

std::string Head(int port, const std::string& extra) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + extra +
         "\r\n";
}

class AgentAccessTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    UseHeadlessWinePrefixSettings();
    // The Agent's first port is the one this test picked.
    FPort = FreeLoopbackPort();
    CreateDirectoryW(ConfigFolder().c_str(), nullptr);
    const std::wstring ini = ConfigFolder() + L"\\LocalServer.ini";
    WritePrivateProfileStringW(L"WS", L"Port", std::to_wstring(FPort).c_str(), ini.c_str());
    WritePrivateProfileStringW(L"WS", L"Protocol", L"ws", ini.c_str());
    std::wstring line = L"\"" + AgentPath() + L"\" access-test-" +
                        std::to_wstring(GetCurrentProcessId());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &FAgent));
    // Listening once a connection is taken.
    const ULONGLONG until = GetTickCount64() + 30000;
    while (Answer(FPort, "") == "no connection" && GetTickCount64() < until) Sleep(200);
    std::ifstream file(std::filesystem::path(ConfigFolder() + L"\\Agent.secret"), std::ios::binary);
    FSecret.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    while (!FSecret.empty() && (FSecret.back() == '\n' || FSecret.back() == '\r'))
      FSecret.pop_back();
  }
  static void TearDownTestSuite() {
    if (FAgent.hProcess != nullptr) {
      TerminateProcess(FAgent.hProcess, 0);
      WaitForSingleObject(FAgent.hProcess, 5000);
      CloseHandle(FAgent.hThread);
      CloseHandle(FAgent.hProcess);
    }
    WSACleanup();
  }
  static inline PROCESS_INFORMATION FAgent{};
  static inline int FPort = 0;
  static inline std::string FSecret;
};

TEST_F(AgentAccessTest, OnlyTheUsersOwnGetIn) {
  ASSERT_EQ(FSecret.size(), 64u) << "no secret beside LocalServer.ini";
  std::string wrong = FSecret;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct TCase {
    const char* What;
    std::string Extra;
    bool Opens;
  } cases[] = {
      {"a page nobody allowed", "Origin: https://hostile.example\r\n", false},
      {"a program without the secret", "", false},
      {"a program with a wrong secret", "Authorization: Bearer " + wrong + "\r\n", false},
      {"a program with half the secret", "Authorization: Bearer " + FSecret.substr(0, 32) + "\r\n",
       false},
      {"a page presenting the programs' secret", "Origin: https://hostile.example\r\n"
       "Authorization: Bearer " + FSecret + "\r\n", false},
      {"a program with the secret", "Authorization: Bearer " + FSecret + "\r\n", true},
  };
  for (const TCase& c : cases) {
    const std::string status = Decision(FPort, Head(FPort, c.Extra));
    if (c.Opens) {
      EXPECT_EQ(status, "HTTP/1.1 101 Switching Protocols") << c.What;
    } else {
      EXPECT_NE(status.find("HTTP/1.1 4"), std::string::npos) << c.What << ": " << status;
    }
  }
}

TEST_F(AgentAccessTest, AnOversizedHeadIsCutOff) {
  const std::string status =
      Answer(FPort, Head(FPort, "X-Filler: " + std::string(64 * 1024, 'a') + "\r\n"));
  EXPECT_EQ(status.find("HTTP/1.1 101"), std::string::npos) << status;
  // And the Agent still serves its own after it.
  EXPECT_EQ(Decision(FPort, Head(FPort, "Authorization: Bearer " + FSecret + "\r\n")),
            "HTTP/1.1 101 Switching Protocols");
}

} // namespace
