// Solvanta.Channels.Gateway: the reference gateway. Serves the relay page, the status page and
// the instance registration, and passes each session's messages between its gateway connector and
// its relay page, on one port of the loopback address unless told otherwise.
//
//   Solvanta.Channels.Gateway [--port N] [--bind ADDRESS] [--state DIR] [--cert FILE --key FILE]
//                             [--public-url URL] [--trusted-proxy ADDRESS]
//   Solvanta.Channels.Gateway session new --id ID [--state DIR] [--public-url URL] [--replace]
//   Solvanta.Channels.Gateway session delete --id ID [--state DIR]
//   Solvanta.Channels.Gateway session list [--state DIR]
//
// --help (or -h) anywhere shows the usage on standard output and ends with 0.
// Prints "Gateway listening at http[s]://<address>:<port>/" once it listens. Exit codes: 0 after a
// stop request (SIGTERM, SIGINT) or a session command done, 1 when it cannot listen or use its
// state folder or certificate, or a session command failed, 2 for a bad command line.
#include "gateway/server/gateway_server.h"

#include "platform/stop_signals.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/log_config.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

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
constexpr const char* DEFAULT_PUBLIC_URL = "http://127.0.0.1:7880/";
constexpr const char* USAGE =
    "Usage: Solvanta.Channels.Gateway [--port N] [--bind ADDRESS] [--state DIR]"
    " [--cert FILE --key FILE]\n"
    "                                 [--public-url URL] [--trusted-proxy ADDRESS]\n"
    "       Solvanta.Channels.Gateway session new --id ID [--state DIR] [--public-url URL]"
    " [--replace]\n"
    "       Solvanta.Channels.Gateway session delete --id ID [--state DIR]\n"
    "       Solvanta.Channels.Gateway session list [--state DIR]\n";
constexpr const char* HELP =
    "\n"
    "Serves the relay page, the status page and the instance registration, and passes each\n"
    "session's messages between its gateway connector and its relay page.\n"
    "\n"
    "  --port N               port to listen on (default 7880; 0: any free port)\n"
    "  --bind ADDRESS         address to listen on (default 127.0.0.1)\n"
    "  --state DIR            state folder (default $XDG_STATE_HOME/solvanta-gateway)\n"
    "  --cert FILE --key FILE serve https and wss with this PEM certificate and key\n"
    "  --public-url URL       the address users reach the gateway by (behind a proxy)\n"
    "  --trusted-proxy ADDR   the proxy whose X-Real-IP names the client\n"
    "  session new            make a session; prints its connector url and page url\n"
    "  session delete/list    remove one session / list the sessions\n"
    "\n"
    "Exit codes: 0 stopped on request or session command done, 1 failed, 2 bad command line.\n";

struct TOptions {
  QHostAddress Bind{QHostAddress::LocalHost};
  int Port = DEFAULT_PORT;
  std::string State;
  std::string Cert;
  std::string Key;
  // The session commands.
  std::string Command; // "", "new", "delete" or "list"
  std::string Id;
  std::string PublicUrl = DEFAULT_PUBLIC_URL;
  bool HasPublicUrl = false;
  bool Replace = false;
  // Behind a reverse proxy.
  QHostAddress TrustedProxy;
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
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "session") {
    if (argc < 3 || (std::string_view(argv[2]) != "new" && std::string_view(argv[2]) != "delete" &&
                     std::string_view(argv[2]) != "list")) {
      error = "session needs new, delete or list";
      return false;
    }
    options.Command = argv[2];
    first = 3;
  }
  const bool session = !options.Command.empty();
  for (int i = first; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (session && options.Command == "new" && arg == "--replace") {
      options.Replace = true;
      continue;
    }
    const bool known =
        arg == "--state" ||
        (session ? (arg == "--id" && options.Command != "list") ||
                       (arg == "--public-url" && options.Command == "new")
                 : arg == "--port" || arg == "--bind" || arg == "--cert" || arg == "--key" ||
                       arg == "--public-url" || arg == "--trusted-proxy");
    if (!known) {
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
    if (arg == "--trusted-proxy" && !options.TrustedProxy.setAddress(QString::fromUtf8(
                                        value.data(), static_cast<qsizetype>(value.size())))) {
      error = "bad trusted proxy address: " + std::string(value) + " (an IPv4 or IPv6 address)";
      return false;
    }
    if (arg == "--state") options.State = value;
    if (arg == "--cert") options.Cert = value;
    if (arg == "--key") options.Key = value;
    if (arg == "--id") options.Id = value;
    if (arg == "--public-url") {
      options.PublicUrl = value;
      options.HasPublicUrl = true;
    }
  }
  if (options.Cert.empty() != options.Key.empty()) {
    error = "--cert and --key go together";
    return false;
  }
  if (session && options.Command != "list" && !gateway::IsValidSessionId(options.Id)) {
    error = options.Id.empty() ? "session " + options.Command + " needs --id ID"
                               : "bad session id: " + options.Id +
                                     " (1 to 64 letters, digits, '-', '_' or '.')";
    return false;
  }
  if (options.HasPublicUrl) {
    const QUrl url(QString::fromStdString(options.PublicUrl), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") ||
        url.host().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !url.userInfo().isEmpty()) {
      error = "bad public url: " + options.PublicUrl +
              " (http:// or https://, a host, an optional port and path; no query)";
      return false;
    }
  }
  // Exactly one "/" before what is added to it.
  while (!options.PublicUrl.empty() && options.PublicUrl.back() == '/')
    options.PublicUrl.pop_back();
  options.PublicUrl += '/';
  return true;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", PROGRAM, text.c_str());
  return EXIT_FAILED;
}

// The session commands: their authority is the right to write the state folder.
int RunSessionCommand(const TOptions& options) {
  gateway::TSessionStore store;
  std::string error;
  if (!store.Open(options.State.empty() ? gateway::DefaultStateDir() : options.State, error))
    return Fail(error);
  if (options.Command == "list") {
    for (const std::string& id : store.List())
      std::printf("%s\n", id.c_str());
    return EXIT_STOPPED;
  }
  if (options.Command == "delete") {
    if (!store.Delete(options.Id, error)) return Fail(error);
    return EXIT_STOPPED;
  }
  gateway::TSessionSecrets secrets;
  if (!store.Create(options.Id, options.Replace, secrets, error)) return Fail(error);
  // The id is plain letters, digits and "-_.": nothing in it needs encoding in a query.
  std::printf("sessionid=%s\nconnector=%s?secret=%s\npage=%srelay?sessionid=%s#secret=%s\n",
              options.Id.c_str(), options.PublicUrl.c_str(), secrets.Connector.c_str(),
              options.PublicUrl.c_str(), options.Id.c_str(), secrets.Page.c_str());
  return std::fflush(stdout) == 0 ? EXIT_STOPPED : Fail("cannot write to standard output");
}

// Asked for its usage anywhere on the command line, the program shows it and does nothing else.
bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") return true;
  return false;
}

int Run(int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    std::fputs(USAGE, stdout);
    std::fputs(HELP, stdout);
    return std::fflush(stdout) == 0 ? EXIT_STOPPED : EXIT_FAILED;
  }
  TOptions options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "%s: %s\n", PROGRAM, error.c_str());
    std::fputs(USAGE, stderr);
    return EXIT_USAGE;
  }
  if (!options.Command.empty()) return RunSessionCommand(options);
  // Stop requests are taken over before anything else, so none can end the program halfway.
  const int stopFd = platform::StopRequestDescriptor();

  QCoreApplication app(argc, argv);
  gateway::TSessionStore store;
  if (!store.Open(options.State.empty() ? gateway::DefaultStateDir() : options.State, error)) {
    tolvik::LogError("Cannot use the state folder: " + error);
    return Fail(error);
  }
  gateway::TGatewayServer server(store);
  if (!options.Cert.empty()) {
    QSslConfiguration tls;
    if (!gateway::LoadTls(options.Cert, options.Key, tls, error)) {
      tolvik::LogError(error);
      return Fail(error);
    }
    server.SetTls(tls);
  }
  if (options.HasPublicUrl && !server.SetPublicUrl(options.PublicUrl, error)) return Fail(error);
  if (!options.TrustedProxy.isNull()) server.SetTrustedProxy(options.TrustedProxy);
  QString listenError;
  if (!server.Listen(options.Bind, static_cast<quint16>(options.Port), listenError)) {
    const std::string text = "cannot listen at " + options.Bind.toString().toStdString() + ":" +
                             std::to_string(options.Port) + ": " + listenError.toStdString();
    tolvik::LogError(text);
    return Fail(text);
  }
  const QString host = options.Bind.protocol() == QAbstractSocket::IPv6Protocol
                           ? "[" + options.Bind.toString() + "]"
                           : options.Bind.toString();
  std::printf("Gateway listening at %s://%s:%u/\n", server.Secure() ? "https" : "http",
              host.toUtf8().constData(), static_cast<unsigned>(server.Port()));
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
