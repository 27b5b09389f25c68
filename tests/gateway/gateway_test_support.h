// Shared by the gateway's tests: the Qt application of the test process and a bounded wait that
// keeps the event loop running.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>

namespace gateway_test {

inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "gateway_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Runs the event loop until done answers true; false after timeoutMs.
inline bool Pump(const std::function<bool()>& done, int timeoutMs = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Events pass for a while: for checking that something does not happen.
inline void Settle(int ms = 300) {
  Pump([] { return false; }, ms);
}

} // namespace gateway_test

#include <cstdlib>
#include <string>

namespace gateway_test {

// Makes a private CA (ca.pem) and a server certificate for 127.0.0.1 and localhost signed by it
// (server.pem, server.key) in dir with the openssl command, plus a second key that belongs to no
// certificate (other.key). False when openssl fails.
inline bool MakeTestCertificates(const std::string& dir) {
  const std::string q = "'" + dir + "'";
  const std::string script =
      "set -e; cd " + q +
      "; printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
      "extendedKeyUsage=serverAuth\\n' > server.ext"
      "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
      " -subj /CN=Solvanta-test-CA -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign"
      "; openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key"
      " -out server.csr -subj /CN=localhost"
      "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
      " -out server.pem -days 2 -extfile server.ext"
      "; openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out other.key"
      "; chmod 600 server.key other.key";
  return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

} // namespace gateway_test
