// solvanta-print: prints files on the end user's printers from inside the session, through the
// channel "print" of the channel library (in client mode, the library beside this program), and
// asks the print plug-in about the printers. See HelpText() for the options and exit codes.
#include "tools/print_client_channel.h"
#include "tools/print_client_options.h"
#include "tools/print_client_session.h"

#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/terminal.h"
#include "runtime/translate.h"
#include "tools/print_client_output.h"

#include <fstream>
#include <iostream>
#include <sstream>

using namespace solvanta::print_client;

namespace {

// The address the session's gateway connector links to: --url, else what the channel library
// reads beside this program (a session host module may give another; the texts then name the
// settings file's).
std::string LinkAddress(const TOptions& options) {
  if (!options.Url.empty()) return options.Url;
  const std::string program = platform::ProgramPath();
  const std::string ini =
      program.substr(0, program.find_last_of("/\\") + 1) + "Solvanta.Channels.ini";
  std::ifstream in(FilePath(ini), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return ConfiguredUrl(text.str());
}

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
    std::cerr << "solvanta-print: "
              << NoLinkText(TNoLink::NotConnected, LinkAddress(options), options.TimeoutSeconds)
              << "\n";
    return EXIT_NO_LINK;
  case TPrintChannel::TLink::NotLinked:
    std::cerr << "solvanta-print: "
              << NoLinkText(TNoLink::NotLinked, LinkAddress(options), options.TimeoutSeconds)
              << "\n";
    return EXIT_NO_LINK;
  case TPrintChannel::TLink::Interrupted:
    std::cerr << "solvanta-print: " << tolvik::Tr("interrupted while waiting for the link") << "\n";
    return EXIT_INTERRUPTED;
  }

  if (options.Command != TCommand::Print) return session.Query();
  int result = EXIT_DONE;
  for (const std::string& file : options.Files) {
    if (StopRequested()) {
      std::cerr << "solvanta-print: " << tolvik::FillIn(tolvik::Tr("interrupted before %1"), {file})
                << "\n";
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
  platform::UseUtf8Terminal();
#ifdef _WIN32
  // argv is in the machine's ANSI code page there, which cannot name every file; the wide
  // command line can.
  (void)argc;
  (void)argv;
  const std::vector<std::string> arguments = platform::CommandLineArguments();
#else
  const std::vector<std::string> arguments(argv + 1, argv + argc);
#endif
  TOptions options;
  try {
    options = ParseOptions(arguments);
  } catch (const EUsage& error) {
    std::cerr << "solvanta-print: " << error.what() << "\n"
              << tolvik::Tr("Try 'solvanta-print --help'.") << "\n";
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
