// solvanta-print: the conversations with the print plug-in over a linked channel: one job per
// file (BEGIN_DOC, PRINT in pieces, END_DOC; ABORT_PRINT when it cannot finish) and the printer
// queries. Every function returns an exit code of TExitCode and writes its one-line errors.
#pragma once

#include "tools/print_client_channel.h"
#include "tools/print_client_options.h"
#include "tools/print_client_output.h"

#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace solvanta::print_client {

// A reply whose bytes do not decode: the other end is not the print plug-in we know.
class EBadReply : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TPrintSession {
public:
  TPrintSession(TPrintChannel& channel, const TOptions& options, std::ostream& out,
                std::ostream& err);

  // Looks at every FILE before anything is sent: a file that cannot be printed is reported at
  // once, without waiting for a link, and then nothing is printed (as lp does).
  int CheckFiles();
  int PrintFile(const std::string& file);
  int Query();

private:
  struct TJob;
  // Opens the job's file and finds its size and type; reports what makes it unprintable.
  int Inspect(TJob& job, std::ifstream& in);
  void ShowFailure(const std::string& file);
  int SendPieces(TJob& job, std::istream& in);
  int AwaitAck(TJob& job, std::int32_t action, TClock::time_point deadline);
  int AwaitMessage(std::int32_t kind, const char* what, TBytes& message);
  int AwaitEmpty(const char* what);
  int Abort(TJob& job);
  // Writes one error line (and keeps it for the job's report); returns code.
  int Report(int code, const std::string& text);
  int SendRequest(const TBytes& message, const std::string& about);
  int ErrorReply(const TBytes& message, const std::string& about);
  TClock::time_point Deadline() const;

  TPrintChannel& FChannel;
  const TOptions& FOptions;
  std::ostream& FOut;
  std::ostream& FErr;
  // The progress shown for the job under way, ended before an error line.
  TProgress* FProgress = nullptr;
  std::string FLastError;
  bool FQuiet = false;
  std::string FQuietError;
};

} // namespace solvanta::print_client
