// solvanta-print: prints files on the end user's printers from inside the session, through the
// channel "print" of the channel library (in client mode, the library beside this program), and
// asks the print plug-in about the printers. See HelpText() for the options and exit codes.
#include "tools/print_client_channel.h"
#include "tools/print_client_options.h"
#include "tools/print_client_session.h"

#include <iostream>

using namespace solvanta::print_client;

namespace {

int Run(const TOptions& options) {
  InstallStopHandlers();
  TPrintChannel channel;
  TPrintSession session(channel, options, std::cout, std::cerr);
  if (options.Command == TCommand::Print) {
    if (const int code = session.CheckFiles(); code != EXIT_DONE) return code;
  }
  const auto deadline = TClock::now() + std::chrono::seconds(options.TimeoutSeconds);
  switch (channel.Connect(SessionDataText(options), deadline)) {
  case TPrintChannel::TLink::Linked:
    break;
  case TPrintChannel::TLink::NotConnected:
    // The address without its query: a link straight to an Agent carries the Agent's secret there.
    std::cerr << "solvanta-print: no link: the gateway connector did not connect"
              << (options.Url.empty() ? std::string()
                                      : " to " + options.Url.substr(0, options.Url.find('?')))
              << " within "
              << options.TimeoutSeconds << " s\n";
    return EXIT_NO_LINK;
  case TPrintChannel::TLink::NotLinked:
    std::cerr << "solvanta-print: no link: nothing at the other end serves the channel \"print\" "
                 "(is the Agent with its print plug-in running?) within "
              << options.TimeoutSeconds << " s\n";
    return EXIT_NO_LINK;
  case TPrintChannel::TLink::Interrupted:
    std::cerr << "solvanta-print: interrupted while waiting for the link\n";
    return EXIT_INTERRUPTED;
  }

  if (options.Command != TCommand::Print) return session.Query();
  int result = EXIT_DONE;
  for (const std::string& file : options.Files) {
    if (StopRequested()) {
      std::cerr << "solvanta-print: interrupted before " << file << "\n";
      return result == EXIT_DONE ? EXIT_INTERRUPTED : result;
    }
    const int code = session.PrintFile(file);
    if (result == EXIT_DONE) result = code;
    // Without a link or after a stop request the remaining files cannot go either.
    if (code == EXIT_NO_LINK || code == EXIT_INTERRUPTED) break;
  }
  return result;
}

} // namespace

int main(int argc, char** argv) {
  TOptions options;
  try {
    options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const EUsage& error) {
    std::cerr << "solvanta-print: " << error.what() << "\nTry 'solvanta-print --help'.\n";
    return EXIT_USAGE;
  }
  if (options.Command == TCommand::Help) {
    std::cout << HelpText();
    return EXIT_DONE;
  }
  try {
    return Run(options);
  } catch (const EBadReply& error) {
    std::cerr << "solvanta-print: " << error.what() << "\n";
    return EXIT_REJECTED;
  } catch (const std::exception& error) {
    std::cerr << "solvanta-print: " << error.what() << "\n";
    return EXIT_LOCAL_FAILURE;
  }
}
