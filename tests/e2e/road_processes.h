// What the road tests ask of the machine: a port for the Agent, the gateway connector a session's
// library started, a shell command's output, and the jobs waiting at the private CUPS.
#pragma once

#include "platform/tcp_port.h"
#include "support/child_process.h"

#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>

namespace e2e_test {

// A port to offer the Agent as its first one (it searches on from there if it is taken).
inline int FreePort() {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = 20000 + static_cast<int>(random() % 30000);
    platform::TPortProbe probe;
    if (probe.Bind(port, true) == platform::TPortBindResult::Bound) return port;
  }
  return 0;
}

// Lays out a test's folder (made afresh) as the Agent is installed: bin/ with the Agent, the
// channel library and the print plug-in from binDir and nothing else there for the Agent to load,
// config/Solvanta/LocalServer.ini offering it a free port, and the further sub-folders named.
// False when no port was free.
inline bool MakeAgentFolder(const std::filesystem::path& dir, const std::filesystem::path& binDir,
                            std::initializer_list<const char*> subFolders) {
  namespace fs = std::filesystem;
  fs::remove_all(dir);
  for (const char* sub : {"bin", "config/Solvanta"})
    fs::create_directories(dir / sub);
  for (const char* sub : subFolders)
    fs::create_directories(dir / sub);
  for (const char* file :
       {"Solvanta.Channels.Agent", "libSolvanta.Channels.so", "Solvanta.Channels.Print.so"})
    fs::copy_file(binDir / file, dir / "bin" / file);
  const int port = FreePort();
  if (port <= 0) return false;
  std::ofstream(dir / "config" / "Solvanta" / "LocalServer.ini") << "[WS]\nPort=" << port << "\n";
  return true;
}

// The gateway connector the channel library started for a session, found by its command line;
// -1 when there is none.
inline pid_t GatewayConnectorOf(const std::string& session) {
  using testing_support::ReadFile;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("Solvanta.Channels.GwConnector /sid:" + session + " ") == std::string::npos)
      continue;
    // A killed one stays a zombie of its parent for a moment: only a live one counts.
    if (ReadFile(entry.path().string() + "/status").find("State:\tZ") == std::string::npos)
      return std::stoi(name);
  }
  return -1;
}

// What a shell command prints.
inline std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

// The jobs not yet done at a queue of the private CUPS, against those that were there when this
// was made: other tests of the run may have left some, which are not the caller's.
class TQueuedJobs {
public:
  TQueuedJobs(const std::string& server, const std::string& queue)
      : FCommand("lpstat -h " + server + " -o " + queue + " 2>/dev/null"), FEarlier(Now()) {}
  std::string Now() const { return Output(FCommand); }
  // True when every job now waiting was there at the start.
  bool OnlyEarlier() const {
    std::istringstream now(Now());
    for (std::string line; std::getline(now, line);)
      if (FEarlier.find(line) == std::string::npos) return false;
    return true;
  }

private:
  std::string FCommand;
  std::string FEarlier;
};

} // namespace e2e_test
