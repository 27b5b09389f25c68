// Solvanta.Channels.Agent: the program a user starts once per login. It loads the channel
// library, makes sure it is the only Agent of its command line in the login session, and runs
// the main window (configuration, plug-ins, the local WebSocket server, the tray icon) until the
// window closes for good or a stop is requested from outside (SIGTERM, SIGINT). It takes no
// options of its own: its command line only tells instances apart.
#include "agent/agent_run.h"
#include "agent/main_window.h"
#include "agent/one_instance.h"
#include "platform/stop_signals.h"
#include "runtime/log.h"

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <memory>

namespace {

void RunAgent(int& argc, char** argv) {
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
  QApplication::exec(); // how the loop ended does not make the program's exit code
  stopNotifier.reset();
  tolvik::CloseShowRequests();
  // The server stops (every plug-in's Finish, browsers disconnected) before anything else goes.
  window.reset();
}

} // namespace

int main(int argc, char** argv) {
  return pylox::RunAgentProgram({
      [&argc, argv] { RunAgent(argc, argv); },
      [&argc, argv] {
        // The request goes over Qt's local socket, which wants an application object.
        QCoreApplication app(argc, argv);
        return tolvik::AskRunningInstanceToShow(5000);
      },
  });
}
