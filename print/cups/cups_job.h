// The one way this plug-in talks to CUPS about a job: a connection of its own, a job with one
// document of a given format, the document's bytes written as they come, the document finished,
// or the job cancelled. Raw documents (streamed or from a file) and PDF documents (a whole file,
// a bitmap job's pages) all go through it, so that the sequence, its bounded waits and the text of
// a refusal are written once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct _http_s;

namespace solvanta::print {

// CUPS job options (name, value), such as ("copies", "2").
using TCupsJobOptions = std::vector<std::pair<std::string, std::string>>;

// What CUPS said about the last request of this thread, never empty.
std::string CupsErrorText();

class TCupsJob {
public:
  TCupsJob() = default;
  ~TCupsJob();
  TCupsJob(const TCupsJob&) = delete;
  TCupsJob& operator=(const TCupsJob&) = delete;

  // Connects to the server, creates the job on the queue and starts its one document. With
  // boundedWaits every wait on the server (connect, read, write) ends after 30 seconds. onCreated
  // is told the job id before the document starts. False when the server cannot be reached or
  // says no (Reason() tells why); a job already created is cancelled then.
  bool Start(const std::string& queue, const std::string& title, const char* format,
             const TCupsJobOptions& options, bool boundedWaits,
             const std::function<void(int)>& onCreated = {});
  // True when the server took every byte.
  bool Write(const void* bytes, std::size_t size);
  // Ends the document: the job prints. False (with Reason()) when the server did not take it;
  // the job is cancelled then, since it would wait for its document forever.
  bool Finish();
  // Drops the document in transfer and cancels the job. True when the server cancelled it.
  bool Cancel();

  int Id() const { return FJobId; }
  const std::string& Queue() const { return FQueue; }
  const std::string& Reason() const { return FReason; }

private:
  void Close();
  _http_s* FHttp = nullptr;
  std::string FQueue;
  int FJobId = 0;
  std::string FReason;
};

} // namespace solvanta::print
