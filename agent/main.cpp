// Solvanta.Channels.Agent: the program a user starts once per login. It loads the channel
// library, makes sure it is the only Agent of its command line in the login session, and runs
// the main window (configuration, plug-ins, the local WebSocket server, the tray icon) until the
// window closes for good or a stop is requested from outside (SIGTERM, SIGINT). It takes no
// options of its own: its command line only tells instances apart.
#include "agent/main_window.h"
#include "agent/one_instance.h"
#include "platform/stop_signals.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/log_config.h"
#include "sdk/channel_library.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <memory>

namespace {

constexpr int EXIT_NO_CHANNEL_LIBRARY = 1;

int RunAgent(int argc, char** argv) {
  QApplication app(argc, argv);
  pylox::InstallTranslations();
  // The window hides instead of closing; the program ends when it closes for good.
  QApplication::setQuitOnLastWindowClosed(false);
  auto window = std::make_unique<pylox::TFrmMain>();
  QApplication::setWindowIcon(pylox::AgentIcon());
  // A second start of the same command line asks for this window instead of running twice.
  tolvik::OpenShowRequests([&window] {
    if (window) window->ShowYourself();
  });

  // A stop request ends the program the way Exit does, from the event loop, so the shutdown
  // runs in order on the main thread.
  std::unique_ptr<QSocketNotifier> stopNotifier;
  const int stopFd = platform::StopRequestDescriptor();
  if (stopFd >= 0) {
    stopNotifier = std::make_unique<QSocketNotifier>(stopFd, QSocketNotifier::Read);
    QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &app, [&window] {
      platform::AcknowledgeStopRequest();
      tolvik::LogMessage("Stop requested");
      window->StyleClick();
    });
  }
  const int rc = QApplication::exec();
  stopNotifier.reset();
  tolvik::CloseShowRequests();
  // The server stops (every plug-in's Finish, browsers disconnected) before anything else goes.
  window.reset();
  return rc;
}

int Run(int argc, char** argv) {
  // Bound before the instance check, so a broken installation is reported at once.
  try {
    pylox::LoadChannelLibrary();
  } catch (const std::exception& e) {
    const std::string text = tolvik::ExceptionText(e);
    tolvik::LogError(text);
    std::fprintf(stderr, "Solvanta.Channels.Agent: %s\n", text.c_str());
    return EXIT_NO_CHANNEL_LIBRARY;
  }
  if (!tolvik::RegisterInstance(true, false)) {
    tolvik::LogMessage("not RegisterIntance. Exit");
    // The user started it again, most likely looking for it: the running one shows its window.
    QCoreApplication app(argc, argv);
    const bool shown = tolvik::AskRunningInstanceToShow(5000);
    tolvik::LogMessage(shown ? "The running Agent shows its window"
                             : "The running Agent could not be asked to show its window");
    return 0;
  }
  RunAgent(argc, argv);
  tolvik::ReleaseInstance();
  tolvik::LogMessage("Ended");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // Stop requests are taken over before anything else, so none can end the program halfway.
  platform::StopRequestDescriptor();
  try {
    tolvik::ConfigureLogging("Pylox");
  } catch (...) {
    // An Agent that cannot log still serves.
  }
  int rc = 0;
  try {
    rc = Run(argc, argv);
  } catch (const std::exception& e) {
    tolvik::LogException("Solvanta.Channels.Agent: " + tolvik::ExceptionText(e));
    std::fprintf(stderr, "Solvanta.Channels.Agent: %s\n", tolvik::ExceptionText(e).c_str());
    rc = 1;
  } catch (...) {
    tolvik::LogException("Solvanta.Channels.Agent: unknown exception");
    rc = 1;
  }
  tolvik::ReleaseInstance();
  tolvik::ShutdownLogging();
  return rc;
}
