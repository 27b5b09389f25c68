// solvanta-print: what the command line asks for, the exit codes the program answers with, and
// the print type a file is sent as when the command line names none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace solvanta::print_client {

// Exit codes, one per kind of outcome, so that a script can tell them apart.
enum TExitCode : int {
  EXIT_DONE = 0,
  EXIT_LOCAL_FAILURE = 1,   // a file cannot be read, the channel library cannot be loaded
  EXIT_USAGE = 2,           // the command line is wrong
  EXIT_NO_LINK = 3,         // the other end did not answer in time, or the link went
  EXIT_REJECTED = 4,        // the plug-in answered with an error (other than a printer failure)
  EXIT_PRINTER_FAILURE = 5, // the plug-in reported a printer failure (error code 4)
  EXIT_INTERRUPTED = 130,   // SIGINT or SIGTERM
};

enum class TCommand { Print, List, Info, Status, Settings, Use, Help };

constexpr std::size_t kDefaultChunk = 64 * 1024;
// The most one ACTION_PRINT carries; also the largest image a bitmap job takes, since the plug-in
// draws one whole image per ACTION_PRINT.
constexpr std::size_t kMaxChunk = 64 * 1024 * 1024;
constexpr int kDefaultTimeoutSeconds = 30;

struct TOptions {
  TCommand Command = TCommand::Print;
  std::vector<std::string> Files;
  std::string Printer;           // empty: the plug-in's active printer
  std::int32_t DocumentType = 0; // 0: guessed per file
  std::string Title;             // empty: the file's name
  std::size_t Chunk = kDefaultChunk;
  int TimeoutSeconds = kDefaultTimeoutSeconds;
  bool Json = false;
  std::string SessionId; // empty: as the channel library finds it
  std::string Url;
  std::string UseName; // --use NAME
};

// A command line that cannot be run; the text says what is wrong.
class EUsage : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The options after the program name. Raises EUsage.
TOptions ParseOptions(const std::vector<std::string>& args);

std::string HelpText();

// PRINT_TYPE_* of "raw", "bitmap", "xps", "pdf", "direct"; 0 for any other name.
std::int32_t DocumentTypeOfName(const std::string& name);
const char* NameOfDocumentType(std::int32_t type);

// File names are UTF-8 on both systems (the command line's text, what is shown and sent); these
// turn them into the file system's paths and back, which on Windows are UTF-16 and would
// otherwise go through the machine's ANSI code page.
std::filesystem::path FilePath(const std::string& utf8);
std::string Utf8Name(const std::filesystem::path& path);

// The print type of a file from its content: %PDF -> pdf, a ZIP package with XPS parts -> xps,
// BMP, PNG or JPEG -> bitmap, anything else -> raw. Reads the first bytes and, for a ZIP file, its
// central directory; never the whole file. Raises std::runtime_error when the file cannot be read.
std::int32_t GuessDocumentType(const std::string& path);

// The session data text for VirtualChannelInit from --session and --url; empty when neither was
// given (the library then finds the session data itself).
std::string SessionDataText(const TOptions& options);

// The title a job is sent under: --title, else the file's name. A direct job's title carries the
// file's extension (the plug-in names its spool file after it), so it is added when --title lacks
// it.
std::string JobTitle(const TOptions& options, const std::string& file, std::int32_t type);

} // namespace solvanta::print_client
