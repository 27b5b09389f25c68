// Solvanta.Channels.GwConnector: the gateway connector of one session. The channel library starts
// it with "/sid:<session id>" (detached, no terminal) when no gateway connector of that session
// runs; it serves the applications of the session until none has been connected for the idle
// time.
//
// Exit codes: 0 after the idle time, 1 when it cannot serve (marker or RPC server), 2 for a bad
// command line, 3 when a gateway connector of the session already runs.
#include "gateway/gw_connector.h"

#include "platform/alive_marker.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "runtime/log_config.h"

#include <QCoreApplication>

#include <cstdio>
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

  QCoreApplication app(argc, argv);
  gateway::TGwConnector connector(options.SessionId, options.IdleSeconds);
  {
    // The authorities of a gateway with a certificate of its own, from the settings beside the
    // program. A file named but unreadable is reported; links are then verified against the
    // system's store alone, and a gateway it does not know is refused.
    std::string folder = platform::ProgramPath();
    folder.erase(folder.rfind(PLATFORM_PATH_DELIMITER) + 1);
    QList<QSslCertificate> cas;
    std::string trustError;
    if (!gateway::LoadPrivateCas(folder, cas, trustError)) tolvik::LogError(trustError);
    if (!cas.isEmpty())
      tolvik::LogMessageFmt("%lld private certificate authorities trusted for wss links",
                            static_cast<long long>(cas.size()));
    connector.SetPrivateCas(std::move(cas));
  }
  if (!connector.Start(error)) return Fail(EXIT_FAILED, error);
  QObject::connect(&connector, &gateway::TGwConnector::Idle, &app, [&app] { app.quit(); });
  const int rc = app.exec();
  // Serving stops before the marker goes, so an application that finds no marker finds no
  // server either and starts a new gateway connector.
  connector.Stop();
  marker.Release();
  tolvik::LogMessage("Ended");
  return rc == 0 ? EXIT_IDLE : EXIT_FAILED;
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
