#include "browser_road.h"

#include "platform/guid.h"
#include "support/process_output.h"
#include "support/relay_session.h"
#include "support/wait_until.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e_bench {

namespace fs = std::filesystem;
using testing_support::ProcessesWithCommandLine;
using testing_support::ReadFile;
using testing_support::WaitForNumberAfter;

namespace {

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// A file of this user's alone holding text.
void WritePrivate(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!whole) throw std::runtime_error("cannot write " + path.string());
}

// The secret value after `key` in url, or empty.
std::string SecretAfter(const std::string& url, const std::string& key) {
  const std::size_t at = url.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return url.substr(start, url.find_first_not_of("0123456789abcdefABCDEF", start) - start);
}

} // namespace

TBrowserRoad::TBrowserRoad() {
  FSession = "benchbrowser" + platform::NewGuidString().substr(1, 8);
  FRoad = std::make_unique<TPrintRoad>([this](const fs::path& dir) {
    StartGateway(dir);
    // The user allowed the relay page's origin (the gateway's address) before the Agent starts.
    return "AllowedOrigins=http://127.0.0.1:" + std::to_string(FGatewayPort) + "\n";
  });
  const fs::path dir = FRoad->Dir();

  // The session side as installed, its settings beside the programs.
  FSessionDir = dir / "session";
  fs::create_directories(FSessionDir);
  for (const fs::path& file : {fs::path(SOLVANTA_PRINT),
                               fs::path(SOLVANTA_BIN_DIR) / "libSolvanta.Channels.so",
                               fs::path(SOLVANTA_BIN_DIR) / "Solvanta.Channels.GwConnector"})
    fs::copy_file(file, FSessionDir / file.filename());
  WritePrivate(FSessionDir / "Solvanta.Channels.ini",
               "[Gateway]\nsessionid=" + FSession + "\nurl=" + FConnectorUrl + "\n");
  Client.append("'").append((FSessionDir / fs::path(SOLVANTA_PRINT).filename()).string()).append("'");

  StartPage();
  // Chromium takes a while to start; a status question, untimed, waits until the road is up (the
  // page links to the Agent only once the session's connector, which the question starts, is
  // paired with it at the gateway).
  const std::string question = Client + " --timeout 120 --status >'" +
                               (dir / "first-status.out").string() + "' 2>&1";
  if (std::system(question.c_str()) != 0)
    throw std::runtime_error("the road through the gateway does not answer: " +
                             WithoutSecrets(ReadFile((dir / "first-status.out").string())) +
                             " (browser: " +
                             WithoutSecrets(ReadFile((dir / "browser.err").string())) + ")");
}

TBrowserRoad::~TBrowserRoad() {
  StopPage();
  // The session's gateway connector would end after its idle time; it is not left waiting for it.
  const std::string connector = (FSessionDir / "Solvanta.Channels.GwConnector").string();
  for (pid_t pid : ProcessesWithCommandLine({connector, "/sid:" + FSession}))
    ::kill(pid, SIGTERM);
  if (FGatewayPort > 0) {
    ::kill(FGateway.Pid(), SIGTERM);
    FGateway.Wait(20000);
  }
  FRoad.reset();
}

void TBrowserRoad::StartGateway(const fs::path& dir) {
  const std::string state = (dir / "gateway-state").string();
  FGateway.Start(GATEWAY_PROGRAM, {"--port", "0", "--state", state}, {},
                 (dir / "gateway.out").string(), (dir / "gateway.err").string());
  FGatewayPort = WaitForNumberAfter(dir / "gateway.out", "Gateway listening at http://127.0.0.1:");
  if (FGatewayPort <= 0)
    throw std::runtime_error("the gateway did not start: " + ReadFile((dir / "gateway.err").string()));
  const std::string origin = "http://127.0.0.1:" + std::to_string(FGatewayPort);
  // The session exists at the gateway once the session host made it, as here.
  const auto made = testing_support::RunProgram(
      GATEWAY_PROGRAM,
      {"session", "new", "--id", FSession, "--state", state, "--public-url", origin + "/"}, {},
      (dir / "session-new").string(), 30000);
  FConnectorUrl = testing_support::LineValue(made.Out, "connector");
  FPageUrl = testing_support::LineValue(made.Out, "page");
  // Its output holds both secrets.
  fs::remove(dir / "session-new.out");
  if (made.ExitCode != 0 || FConnectorUrl.empty() || FPageUrl.empty())
    throw std::runtime_error("the gateway made no session: " + made.Err);
  FAdminToken = Trimmed(ReadFile(state + "/admin.token"));
}

void TBrowserRoad::StartPage() {
  const fs::path dir = FRoad->Dir();
  // The page's address carries its secret: it goes to the script on standard input, from a file
  // of this user's that is gone once the script has it open, never on a command line.
  const fs::path urlFile = dir / "page-url";
  WritePrivate(urlFile, testing_support::PageUrlWithAgentPort(FPageUrl, FRoad->AgentPort()) + "\n");
  const std::string profile = (dir / "chromium").string();
  const std::string out = (dir / "browser.out").string();
  const std::string err = (dir / "browser.err").string();
  std::vector<char*> argv = {const_cast<char*>(BROWSER_RELAY), const_cast<char*>("-"),
                             const_cast<char*>(profile.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, urlFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = ::posix_spawn(&FPage, BROWSER_RELAY, &actions, nullptr, argv.data(), ::environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns once the script runs, so its standard input is open already.
  fs::remove(urlFile);
  if (rc != 0) {
    FPage = -1;
    throw std::runtime_error(std::string("cannot start " BROWSER_RELAY ": ") + std::strerror(rc));
  }
}

void TBrowserRoad::StopPage() {
  if (FPage <= 0) return;
  ::kill(FPage, SIGTERM);
  // The script stops Chromium's whole process group, waiting a few seconds for it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(FPage, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(FPage, SIGKILL);
      ::waitpid(FPage, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FPage = -1;
}

std::string TBrowserRoad::WithoutSecrets(std::string text) const {
  text = FRoad ? FRoad->WithoutSecret(std::move(text)) : std::move(text);
  for (const std::string& secret :
       {SecretAfter(FConnectorUrl, "secret="), SecretAfter(FPageUrl, "#secret=")}) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "<hidden>");
  }
  return text;
}

std::string TBrowserRoad::GatewayStatus() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(FGatewayPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(FGatewayPort) + "\r\nAuthorization: Bearer " +
                                FAdminToken + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[16384];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

TBrowserRoad& BrowserRoad() {
  static TBrowserRoad road;
  return road;
}

} // namespace e2e_bench
