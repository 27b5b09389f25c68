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
