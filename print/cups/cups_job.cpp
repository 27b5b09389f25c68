#include "print/cups/cups_job.h"

#include "runtime/format.h"
#include "runtime/log.h"

#include <cups/cups.h>

namespace solvanta::print {

namespace {
// How long a silent CUPS server is waited for, at connection and at every read or write.
constexpr int kCupsTimeoutMs = 30000;
} // namespace

std::string CupsErrorText() {
  const char* text = cupsLastErrorString();
  return text != nullptr && *text != '\0' ? text : "no answer from the print server";
}

TCupsJob::~TCupsJob() {
  Close();
}

void TCupsJob::Close() {
  if (FHttp != nullptr) httpClose(FHttp);
  FHttp = nullptr;
}

bool TCupsJob::Start(const std::string& queue, const std::string& title, const char* format,
                     const TCupsJobOptions& options, bool boundedWaits,
                     const std::function<void(int)>& onCreated) {
  FQueue = queue;
  FHttp = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                       kCupsTimeoutMs, nullptr);
  if (FHttp == nullptr) {
    FReason = "the print server cannot be reached";
    return false;
  }
  // Without a callback a timeout ends the waiting read or write with an error.
  if (boundedWaits) httpSetTimeout(FHttp, kCupsTimeoutMs / 1000.0, nullptr, nullptr);
  cups_option_t* cupsOptions = nullptr;
  int count = 0;
  for (const auto& [name, value] : options)
    count = cupsAddOption(name.c_str(), value.c_str(), count, &cupsOptions);
  FJobId = cupsCreateJob(FHttp, queue.c_str(), title.c_str(), count, cupsOptions);
  cupsFreeOptions(count, cupsOptions);
  if (FJobId <= 0) {
    FReason = CupsErrorText();
    FJobId = 0;
    Close();
    return false;
  }
  // The replies carry no spooler job number: the log ties the title a user sees to the number
  // lpstat and the CUPS pages show.
  tolvik::LogMessage(tolvik::Format("CUPS job %d on %s: \"%s\"", FJobId, queue.c_str(),
                                    title.c_str()));
  if (onCreated) onCreated(FJobId);
  if (cupsStartDocument(FHttp, queue.c_str(), FJobId, title.c_str(), format, 1) !=
      HTTP_STATUS_CONTINUE) {
    FReason = CupsErrorText();
    Cancel();
    return false;
  }
  return true;
}

bool TCupsJob::Write(const void* bytes, std::size_t size) {
  if (size == 0) return true;
  if (FHttp == nullptr) return false;
  // cupsWriteRequestData sends everything it is given or fails.
  if (cupsWriteRequestData(FHttp, static_cast<const char*>(bytes), size) == HTTP_STATUS_CONTINUE)
    return true;
  FReason = CupsErrorText();
  return false;
}

bool TCupsJob::Finish() {
  if (FHttp != nullptr && cupsFinishDocument(FHttp, FQueue.c_str()) == IPP_STATUS_OK) {
    Close();
    return true;
  }
  FReason = CupsErrorText();
  Cancel();
  return false;
}

bool TCupsJob::Cancel() {
  // Closing the connection drops the document in transfer; the job is then cancelled on the
  // default connection.
  Close();
  if (FJobId == 0) return false;
  const bool cancelled =
      cupsCancelJob2(CUPS_HTTP_DEFAULT, FQueue.c_str(), FJobId, 0) == IPP_STATUS_OK;
  FJobId = 0;
  return cancelled;
}

} // namespace solvanta::print
