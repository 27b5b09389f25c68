// Solvanta.Channels.Gateway: the reference gateway. Serves the relay page, the status page and
// the instance registration, and passes each session's messages between its gateway connector and
// its relay page, on one port of the loopback address unless told otherwise.
//
//   Solvanta.Channels.Gateway [--port N] [--bind ADDRESS]
//
// Prints "Gateway listening at http://<address>:<port>/" once it listens. Exit codes: 0 after a
// stop request (SIGTERM, SIGINT), 1 when it cannot listen, 2 for a bad command line.
#include "gateway/server/gateway_server.h"

#include "platform/stop_signals.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/log_config.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr const char* PROGRAM = "Solvanta.Channels.Gateway";
constexpr int EXIT_STOPPED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int DEFAULT_PORT = 7880;
// Links get this long to say goodbye before the program ends.
constexpr int CLOSE_GRACE_MS = 500;

struct TOptions {
  QHostAddress Bind{QHostAddress::LocalHost};
  int Port = DEFAULT_PORT;
};

bool ParsePort(std::string_view text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  port = value;
  return true;
}

bool ParseOptions(int argc, char** argv, TOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg != "--port" && arg != "--bind") {
      error = "unknown option: " + std::string(arg);
      return false;
    }
    if (i + 1 >= argc) {
      error = std::string(arg) + " needs a value";
      return false;
    }
    const std::string_view value = argv[++i];
    if (arg == "--port" && !ParsePort(value, options.Port)) {
      error = "bad port: " + std::string(value) + " (0 to 65535; 0 takes any free port)";
      return false;
    }
    if (arg == "--bind" && !options.Bind.setAddress(QString::fromUtf8(
                               value.data(), static_cast<qsizetype>(value.size())))) {
      error = "bad bind address: " + std::string(value) + " (an IPv4 or IPv6 address)";
      return false;
    }
  }
  return true;
}

int Run(int argc, char** argv) {
  TOptions options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "%s: %s\nUsage: %s [--port N] [--bind ADDRESS]\n", PROGRAM, error.c_str(),
                 PROGRAM);
    return EXIT_USAGE;
  }
  // Stop requests are taken over before anything else, so none can end the program halfway.
  const int stopFd = platform::StopRequestDescriptor();

  QCoreApplication app(argc, argv);
  gateway::TGatewayServer server;
  QString listenError;
  if (!server.Listen(options.Bind, static_cast<quint16>(options.Port), listenError)) {
    const std::string text = "cannot listen at " + options.Bind.toString().toStdString() + ":" +
                             std::to_string(options.Port) + ": " + listenError.toStdString();
    tolvik::LogError(text);
    std::fprintf(stderr, "%s: %s\n", PROGRAM, text.c_str());
    return EXIT_FAILED;
  }
  const QString host = options.Bind.protocol() == QAbstractSocket::IPv6Protocol
                           ? "[" + options.Bind.toString() + "]"
                           : options.Bind.toString();
  std::printf("Gateway listening at http://%s:%u/\n", host.toUtf8().constData(),
              static_cast<unsigned>(server.Port()));
  std::fflush(stdout);

  std::unique_ptr<QSocketNotifier> stopNotifier;
  if (stopFd >= 0) {
    stopNotifier = std::make_unique<QSocketNotifier>(stopFd, QSocketNotifier::Read);
    QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &app, [&] {
      platform::AcknowledgeStopRequest();
      tolvik::LogMessage("Stop requested");
      stopNotifier->setEnabled(false);
      server.Close();
      QTimer::singleShot(CLOSE_GRACE_MS, &app, &QCoreApplication::quit);
    });
  }
  app.exec();
  server.Close();
  tolvik::LogMessage("Ended");
  return EXIT_STOPPED;
}

} // namespace

int main(int argc, char** argv) {
  try {
    tolvik::ConfigureLogging(PROGRAM);
  } catch (...) {
    // A program that cannot log still serves.
  }
  int rc = EXIT_FAILED;
  try {
    rc = Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: stopped by %s\n", PROGRAM, tolvik::ExceptionText(e).c_str());
  } catch (...) {
    std::fprintf(stderr, "%s: stopped by an unknown exception\n", PROGRAM);
  }
  tolvik::ShutdownLogging();
  return rc;
}
