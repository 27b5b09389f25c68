// One application of a session in a process of its own, for the gateway connector's tests that
// kill applications or leave them hanging:
//
//   gw_app_peer hang <session> <srcId> <url>           links "print", then holds every "read" of
//                                                      a data packet for good; writes three data
//                                                      packets, whose echoes come back as reads
//   gw_app_peer flood <session> <srcId> <url> <bytes> <go-file>
//                                                      links "print", then, once go-file exists,
//                                                      writes data packets of that size until it
//                                                      is killed
//
// Lines on standard output, flushed at once: LINKED when its channel is linked, HELD when the
// first read is being held. Exit code 1: no link.
#include "gw_test_app.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using gateway_test::TApp;

void Say(const char* line) {
  std::fprintf(stdout, "%s\n", line);
  std::fflush(stdout);
}

bool Link(TApp& app, const std::string& url) {
  if (!app.ConnectWhenUp(url) || !app.WaitNotify(1)) return false;
  if (!app.Write(1, "print", VC_CMD_OPEN) || !app.WaitRead(VC_CMD_LINK, "print")) return false;
  Say("LINKED");
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 64;
  const std::string mode = argv[1];
  TApp app(argv[3], argv[2]);
  if (!Link(app, argv[4])) return 1;
  if (mode == "hang") {
    app.HoldDataReads();
    for (int i = 0; i < 3; ++i)
      app.Write(1, "print", VC_CMD_DATA, "held " + std::to_string(i));
    if (!gateway_test::WaitUntil([&] { return app.HeldReads() > 0; })) return 2;
    Say("HELD");
  } else if (mode == "flood" && argc >= 7) {
    const std::string data(std::strtoul(argv[5], nullptr, 10), 'f');
    const std::string go = argv[6];
    if (!gateway_test::WaitUntil([&] { return std::filesystem::exists(go); }, 60000)) return 2;
    for (;;)
      app.Write(1, "print", VC_CMD_DATA, data);
  } else {
    return 64;
  }
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}
