#include "agent/agent_run.h"

#include "agent/one_instance.h"
#include "platform/stop_signals.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/log_config.h"
#include "sdk/channel_library.h"

#include <cstdio>
#include <exception>
#include <string>

namespace pylox {

namespace {

int Run(const TAgentProgram& program) {
  // Bound before the instance check, so a broken installation is reported at once.
  try {
    LoadChannelLibrary();
  } catch (const std::exception& e) {
    const std::string text = tolvik::ExceptionText(e);
    tolvik::LogError(text);
    std::fprintf(stderr, "Solvanta.Channels.Agent: %s\n", text.c_str());
    return EXIT_NO_CHANNEL_LIBRARY;
  }
  if (!tolvik::RegisterInstance(true, false)) {
    tolvik::LogMessage("not RegisterIntance. Exit");
    // The user started it again, most likely looking for it: the running one shows its window.
    const bool shown = program.AskRunningToShow();
    tolvik::LogMessage(shown ? "The running Agent shows its window"
                             : "The running Agent could not be asked to show its window");
    return 0;
  }
  program.RunShell();
  tolvik::ReleaseInstance();
  tolvik::LogMessage("Ended");
  return 0;
}

} // namespace

int RunAgentProgram(const TAgentProgram& program) {
  // Stop requests are taken over before anything else, so none can end the program halfway.
  platform::StopRequestDescriptor();
  try {
    tolvik::ConfigureLogging("Pylox");
  } catch (...) {
    // An Agent that cannot log still serves.
  }
  int rc = 0;
  try {
    rc = Run(program);
  } catch (const std::exception& e) {
    tolvik::LogException("Solvanta.Channels.Agent: " + tolvik::ExceptionText(e));
    std::fprintf(stderr, "Solvanta.Channels.Agent: %s\n", tolvik::ExceptionText(e).c_str());
    rc = EXIT_FAILED;
  } catch (...) {
    tolvik::LogException("Solvanta.Channels.Agent: unknown exception");
    rc = EXIT_FAILED;
  }
  tolvik::ReleaseInstance();
  tolvik::ShutdownLogging();
  return rc;
}

} // namespace pylox
