// The road of a print job through the reference gateway and the relay page in headless Chromium,
// as `scripts/demo.sh --browser` lays it out: on top of the print road's private CUPS and Agent
// (print_road.h), the gateway on a port of its own with its state in the road's folder, a session
// made there with `session new`, the relay page opened at the page address it printed (with the
// Agent's port), and the Agent allowing the gateway's origin. The session side is installed in a
// folder of its own: solvanta-print, the channel library and the gateway connector, with the
// session settings (Solvanta.Channels.ini: the session id and the connector url with its secret)
// beside them, readable by the user only.
#pragma once

#include "print_road.h"

#include "support/child_process.h"

#include <sys/types.h>

#include <memory>
#include <string>

namespace e2e_bench {

class TBrowserRoad {
public:
  TBrowserRoad();
  ~TBrowserRoad();
  TBrowserRoad(const TBrowserRoad&) = delete;
  TBrowserRoad& operator=(const TBrowserRoad&) = delete;

  TPrintRoad& Print() { return *FRoad; }

  // `text` with the session's and the Agent's secrets hidden.
  std::string WithoutSecrets(std::string text) const;

  // The gateway's full status page (links, packets and bytes each way); empty when it does not
  // answer.
  std::string GatewayStatus() const;

  std::string Client; // the session's solvanta-print, as one command line for a shell

private:
  void StartGateway(const std::filesystem::path& dir);
  void StartPage();
  void StopPage();

  std::string FSession;
  std::filesystem::path FSessionDir;
  testing_support::ChildProcess FGateway;
  int FGatewayPort = 0;
  std::string FAdminToken;
  std::string FConnectorUrl;
  std::string FPageUrl;
  pid_t FPage = -1; // scripts/browser-relay.sh, which stops Chromium with it
  std::unique_ptr<TPrintRoad> FRoad;
};

// The one browser road of this benchmark program, set up at its first use and torn down at exit.
TBrowserRoad& BrowserRoad();

} // namespace e2e_bench
