// Test helpers of the Agent's core: the Qt application the server runs in (with a configuration
// folder of its own, where the Agent's secret is made), bounded waits that keep the event loop
// turning, free loopback ports, the machine settings that point the loader to the real channel
// library, and a WebSocket client that collects what it receives and, without an Origin, shows
// the Agent's secret as a program does.
#pragma once

#include "channels/common.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QThread>
#include <QWebSocket>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace agent_test {

// A configuration folder for the test program, unless one is set already: the servers it starts
// keep the Agent's secret there, never in the configuration of the user who runs the tests.
inline void PrivateConfigurationFolder() {
  if (std::getenv("XDG_CONFIG_HOME") != nullptr) return;
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("solvanta-agent-config-" + std::to_string(QCoreApplication::applicationPid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
}

// The application of the test program: the one it made (a QApplication, for the window tests),
// else a QCoreApplication made here.
inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "agent_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() != nullptr
                                     ? QCoreApplication::instance()
                                     : new QCoreApplication(argc, argv);
  PrivateConfigurationFolder();
  return *app;
}

// The Agent's secret kept in configHome (default: the current XDG_CONFIG_HOME); empty when there
// is none yet.
inline std::string AgentSecret(std::string configHome = {}) {
  if (configHome.empty() && std::getenv("XDG_CONFIG_HOME") != nullptr)
    configHome = std::getenv("XDG_CONFIG_HOME");
  std::ifstream file(std::filesystem::path(configHome) / "Solvanta" / "Agent.secret");
  std::string secret;
  std::getline(file, secret);
  return secret;
}

// Turns the event loop until done() or timeoutMs passed; returns done().
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  App();
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

inline void Pump(int ms) {
  WaitUntil([] { return false; }, ms);
}

// A loopback port nothing listens on right now.
inline int FreePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// A run of `count` consecutive free loopback ports; returns the first.
inline int FreePortRun(int count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int base = FreePort();
    if (base + count > 65535) continue;
    bool free = true;
    for (int i = 1; i < count && free; ++i) {
      QTcpServer probe;
      free = probe.listen(QHostAddress::LocalHost, static_cast<quint16>(base + i));
    }
    if (free) return base;
  }
  return 0;
}

// Points the channel library loader to the folder of the real channel library through the
// machine settings file, and gives the test a folder of its own.
inline std::string PrepareMachineSettings(const std::string& channelLibraryDir) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() /
      ("solvanta-agent-test-" + std::to_string(QCoreApplication::applicationPid()));
  fs::create_directories(dir);
  const fs::path registry = dir / "registry.ini";
  std::ofstream(registry) << "[\\SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox]\n"
                          << "TargetDir_x86=" << channelLibraryDir << "\n";
  ::setenv("SOLVANTA_REGISTRY", registry.c_str(), 1);
  return dir.string();
}

// A WebSocket client that keeps every message it receives. With an origin it stands for a page;
// without one for a program, which presents the Agent's secret (the one SetSecret gives, else the
// one of the current configuration folder).
class TTestClient {
public:
  explicit TTestClient(const QString& origin = {}) : FOrigin(origin) {
    QObject::connect(&FSocket, &QWebSocket::binaryMessageReceived,
                     [this](const QByteArray& message) { Binary.push_back(message); });
    QObject::connect(&FSocket, &QWebSocket::textMessageReceived,
                     [this](const QString& message) { Text.push_back(message); });
    QObject::connect(&FSocket, &QWebSocket::disconnected, [this] { Disconnected = true; });
  }

  void SetSsl(const QSslConfiguration& config) { FSocket.setSslConfiguration(config); }
  // The secret to present (an empty one: none at all).
  void SetSecret(const std::string& secret) { FSecret = secret; }

  // Opens url and waits for the handshake; false when it fails or times out.
  bool Open(const QString& url, int timeoutMs = 10000) {
    QNetworkRequest request{QUrl(url)};
    if (!FOrigin.isEmpty()) {
      request.setRawHeader("Origin", FOrigin.toUtf8());
    } else {
      const std::string secret = FSecret ? *FSecret : AgentSecret();
      if (!secret.empty())
        request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + secret));
    }
    FSocket.open(request);
    WaitUntil(
        [this] {
          return FSocket.state() == QAbstractSocket::ConnectedState ||
                 FSocket.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    // A refused handshake leaves the socket unconnected.
    return FSocket.state() == QAbstractSocket::ConnectedState;
  }

  bool WaitMessages(size_t count, int timeoutMs = 10000) {
    return WaitUntil([&] { return Binary.size() >= count; }, timeoutMs);
  }

  // Waits for a packet with the given command; returns it (or an empty packet with Cmd 255).
  pylox::TFSChannelData WaitPacket(std::uint32_t cmd, int timeoutMs = 10000) {
    pylox::TFSChannelData found;
    found.Cmd = 255;
    WaitUntil(
        [&] {
          for (; FScanned < Binary.size(); ++FScanned) {
            pylox::TFSChannelData packet = pylox::DecodePacket(
                Binary[FScanned].constData(), static_cast<size_t>(Binary[FScanned].size()));
            if (packet.Cmd == cmd) {
              ++FScanned;
              found = packet;
              return true;
            }
          }
          return false;
        },
        timeoutMs);
    return found;
  }

  void SendPacket(const pylox::TFSChannelData& packet) {
    const std::vector<std::uint8_t> bytes = pylox::EncodePacket(packet);
    FSocket.sendBinaryMessage(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<qsizetype>(bytes.size())));
  }

  QWebSocket& Socket() { return FSocket; }

  std::vector<QByteArray> Binary;
  std::vector<QString> Text;
  bool Disconnected = false;

private:
  QString FOrigin;
  std::optional<std::string> FSecret;
  QWebSocket FSocket;
  size_t FScanned = 0;
};

inline QString LocalUrl(int port, bool secure = false) {
  return QString("%1://127.0.0.1:%2").arg(secure ? "wss" : "ws").arg(port);
}

struct TlsFiles {
  std::string Dir, Cert, Key;
};

// A throw-away self-signed certificate for 127.0.0.1, made with the openssl program; Cert is
// empty when it could not be made.
inline TlsFiles MakeTestCertificate() {
  TlsFiles files;
  files.Dir = (std::filesystem::temp_directory_path() /
               ("solvanta-tls-" + std::to_string(QCoreApplication::applicationPid())))
                  .string();
  std::filesystem::create_directories(files.Dir);
  files.Cert = files.Dir + "/cert.pem";
  files.Key = files.Dir + "/key.pem";
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      files.Key + "' -out '" + files.Cert + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) files.Cert.clear();
  return files;
}

// A client configuration that trusts exactly that certificate.
inline QSslConfiguration TrustOnly(const std::string& certFile) {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(certFile)));
  return config;
}

} // namespace agent_test
