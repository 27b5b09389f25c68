// Solvanta.Channels.GwConnector: the gateway connector of one session. The channel library starts
// it with "/sid:<session id>" (detached, no terminal) when no gateway connector of that session
// runs; it serves the applications of the session until none has been connected for the idle
// time.
//
// Exit codes: 0 after the idle time or a stop request (SIGTERM, SIGINT), 1 when it cannot serve
// (marker or RPC server), 2 for a bad command line, 3 when a gateway connector of the session
// already runs.
#include "gateway/gw_connector.h"

#include "platform/alive_marker.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "runtime/log.h"
#include "runtime/log_config.h"

#include <boost/asio/io_context.hpp>
#ifdef _WIN32
#include <boost/asio/ip/tcp.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#include <unistd.h>
#endif

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace {

constexpr int EXIT_IDLE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_ALREADY_RUNNING = 3;
constexpr int DEFAULT_IDLE_SECONDS = 60;

struct TOptions {
  std::string SessionId;
  int IdleSeconds = DEFAULT_IDLE_SECONDS;
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

bool ParseSeconds(std::string_view text, int& value) {
  if (text.empty() || text.size() > 7) return false;
  int result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  value = result;
  return true;
}

// Options are Windows-style and case-insensitive: "/sid:<id>", "/idle:<seconds>".
bool ParseOptions(int argc, char** argv, TOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (StartsWithNoCase(arg, "/sid:")) {
      options.SessionId = arg.substr(5);
    } else if (StartsWithNoCase(arg, "/idle:")) {
      if (!ParseSeconds(arg.substr(6), options.IdleSeconds)) {
        error = "bad idle time: " + std::string(arg);
        return false;
      }
    } else {
      error = "unknown option: " + std::string(arg);
      return false;
    }
  }
  if (options.SessionId.empty()) {
    error = "the session id is missing";
    return false;
  }
  return true;
}

// Watches the descriptor of stop requests on the io_context and calls onStop for each.
class TStopWatch {
public:
  TStopWatch(boost::asio::io_context& io, int descriptor, std::function<void()> onStop)
      : FWatched(io), FOnStop(std::move(onStop)) {
    if (descriptor < 0) return;
    boost::system::error_code ec;
#ifdef _WIN32
    FWatched.assign(boost::asio::ip::tcp::v4(), static_cast<SOCKET>(descriptor), ec);
#else
    // A copy: the descriptor itself stays the process's, whatever becomes of this watch.
    const int copy = ::dup(descriptor);
    if (copy < 0) return;
    FWatched.assign(copy, ec);
    if (ec) ::close(copy);
#endif
    if (!ec) Wait();
  }
  ~TStopWatch() {
#ifdef _WIN32
    // The socket is the process's, kept for later requests.
    if (FWatched.is_open()) (void)FWatched.release();
#endif
  }

private:
  void Wait() {
    FWatched.async_wait(Watched::wait_read, [this](const boost::system::error_code& ec) {
      if (ec) return;
      platform::AcknowledgeStopRequest();
      FOnStop();
      Wait();
    });
  }
#ifdef _WIN32
  using Watched = boost::asio::ip::tcp::socket;
#else
  using Watched = boost::asio::posix::stream_descriptor;
#endif
  Watched FWatched;
  std::function<void()> FOnStop;
};

int Fail(int code, const std::string& text) {
  tolvik::LogError(text);
  std::fprintf(stderr, "%s: %s\n", PLATFORM_GW_CONNECTOR_PROGRAM, text.c_str());
  return code;
}

int Run(int argc, char** argv) {
  TOptions options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "%s: %s\nUsage: %s /sid:<session id> [/idle:<seconds>]\n",
                 PLATFORM_GW_CONNECTOR_PROGRAM, error.c_str(), PLATFORM_GW_CONNECTOR_PROGRAM);
    return EXIT_USAGE;
  }
  // Stop requests are taken over before anything else, so none can end the program halfway.
  const int stopFd = platform::StopRequestDescriptor();
  tolvik::LogMessageFmt("Session %s, idle time %d s", options.SessionId.c_str(),
                        options.IdleSeconds);

  // One gateway connector per session: the marker tells the applications that one runs.
  platform::TAliveMarker marker;
  bool alreadyHeld = false;
  if (!marker.Hold("PyloxConnector_" + options.SessionId, &alreadyHeld))
    return Fail(EXIT_FAILED, "cannot hold the running marker: " + marker.ErrorText());
  if (alreadyHeld)
    return Fail(EXIT_ALREADY_RUNNING,
                "a gateway connector of session " + options.SessionId + " already runs");

  boost::asio::io_context io(1);
  gateway::TGwConnector connector(io, options.SessionId, options.IdleSeconds);
  {
    // The authorities of a gateway with a certificate of its own, from the settings beside the
    // program. A file named but unreadable is reported; links are then verified against the
    // system's store alone, and a gateway it does not know is refused.
    std::string folder = platform::ProgramPath();
    folder.erase(folder.rfind(PLATFORM_PATH_DELIMITER) + 1);
    gateway::TCertificates cas;
    std::string trustError;
    if (!gateway::LoadPrivateCas(folder, cas, trustError)) tolvik::LogError(trustError);
    if (!cas.empty())
      tolvik::LogMessageFmt("%lld private certificate authorities trusted for wss links",
                            static_cast<long long>(cas.size()));
    connector.SetPrivateCas(std::move(cas));
  }
  if (!connector.Start(error)) return Fail(EXIT_FAILED, error);
  connector.OnIdle = [&io] { io.stop(); };
  // A stop request ends serving the way the idle time does, from the loop, in order.
  TStopWatch stopWatch(io, stopFd, [&io] {
    tolvik::LogMessage("Stop requested");
    io.stop();
  });
  io.run();
  // Serving stops before the marker goes, so an application that finds no marker finds no
  // server either and starts a new gateway connector.
  connector.Stop();
  marker.Release();
  tolvik::LogMessage("Ended");
  return EXIT_IDLE;
}

} // namespace

int main(int argc, char** argv) {
  try {
    tolvik::ConfigureLogging(PLATFORM_GW_CONNECTOR_PROGRAM);
  } catch (...) {
    // A program that cannot log still serves.
  }
  int rc = EXIT_FAILED;
  try {
    rc = Run(argc, argv);
  } catch (const std::exception& e) {
    rc = Fail(EXIT_FAILED, "stopped by " + tolvik::ExceptionText(e));
  } catch (...) {
    rc = Fail(EXIT_FAILED, "stopped by an unknown exception");
  }
  tolvik::ShutdownLogging();
  return rc;
}
