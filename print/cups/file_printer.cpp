#include "print/cups/file_printer.h"

#include "channels/common.h"
#include "platform/platform.h"
#include "platform/private_file.h"
#include "platform/program_start.h"
#include "print/cups/cups_job.h"
#include "print/cups/printer_helpers.h"
#include "print/xps_render.h"
#include "runtime/log.h"

#include <cups/cups.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace solvanta::print {

namespace {

// The PDF end-of-file marker must be in the last kilobyte of a complete PDF file.
constexpr std::size_t kEofWindow = 1024;
constexpr std::size_t kChunk = 64 * 1024;

// A failure whose text goes to LastError as it is.
struct TFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Feeds the document's bytes to the print server in pieces; false when the server stops taking
// them.
class TFileSource {
public:
  explicit TFileSource(const std::string& path) : FPath(path) {}
  bool Send(TCupsJob& job) {
    std::ifstream file(FPath, std::ios::binary);
    if (!file) throw TFailure("cannot read the file \"" + FPath + "\"");
    std::array<char, kChunk> buffer{};
    while (file) {
      file.read(buffer.data(), buffer.size());
      const auto n = static_cast<std::size_t>(file.gcount());
      if (n > 0 && !job.Write(buffer.data(), n)) return false;
    }
    if (file.bad()) throw TFailure("cannot read the file \"" + FPath + "\"");
    return true;
  }

private:
  std::string FPath;
};

// Submits one PDF document as a CUPS job on a connection of its own and returns once the server
// answered the end of the document, i.e. has the whole job. Raises TFailure.
void SubmitPdf(const std::string& printerName, const std::string& docName, TFileSource& source,
               const TCupsJobOptions& options = {}) {
  const std::string queue = CupsQueueOf(printerName);
  if (queue.empty()) throw TFailure("printer " + printerName + " was not found");
  const std::string refused = "printer " + printerName + " refused the job: ";
  const std::string title = docName.empty() ? "Solvanta document" : docName;
  TCupsJob job;
  if (!job.Start(queue, title, CUPS_FORMAT_PDF, options, true))
    throw TFailure(refused + job.Reason());
  bool sent = false;
  try {
    sent = source.Send(job);
  } catch (...) {
    job.Cancel();
    throw;
  }
  if (!sent) {
    const std::string reason = job.Reason();
    job.Cancel();
    throw TFailure(refused + reason);
  }
  if (!job.Finish()) throw TFailure(refused + job.Reason());
}

// A truncated or foreign file is refused before CUPS sees it: a complete PDF begins with "%PDF-"
// and has its end-of-file marker "%%EOF" in its last kilobyte.
void CheckPdfFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw TFailure("cannot read the file \"" + path + "\"");
  std::string head(5, '\0');
  file.read(head.data(), 5);
  if (file.gcount() != 5 || head != "%PDF-")
    throw TFailure("PDF document is damaged: it does not begin with %PDF-");
  file.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(file.tellg());
  const std::size_t from = size > kEofWindow ? size - kEofWindow : 0;
  std::string tail(size - from, '\0');
  file.seekg(static_cast<std::streamoff>(from));
  file.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (tail.find("%%EOF") == std::string::npos)
    throw TFailure("PDF document is damaged: it has no end-of-file marker (it may be cut short)");
}

// The rendered PDF of an XPS document: an owner-only file beside it, gone on every way out.
class TRenderedPdf {
public:
  explicit TRenderedPdf(std::string path) : FPath(std::move(path)) {
    // A link or someone else's file planted at the name is refused, never written through.
    platform::AppendToPrivateFile(FPath, nullptr, 0);
  }
  ~TRenderedPdf() {
    std::error_code ignored;
    std::filesystem::remove(FPath, ignored);
  }
  TRenderedPdf(const TRenderedPdf&) = delete;
  TRenderedPdf& operator=(const TRenderedPdf&) = delete;
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

std::string FirstLine(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  return line.substr(0, line.find_last_not_of(" \r\t") + 1);
}

// Renders the XPS file into the PDF file with the renderer program, under the limits. A hostile
// document costs that process only: it is refused with the bound it hit.
void RenderXps(const TXpsRenderLimits& bounds, const std::string& xps, const std::string& pdf) {
  const std::string program = bounds.Program.empty()
                                  ? pylox::GetModuleFolder() + PLATFORM_XPS_RENDER_PROGRAM
                                  : bounds.Program;
  platform::TProgramLimits limits;
  limits.MemoryBytes = bounds.MemoryBytes;
  limits.CpuSeconds = bounds.Seconds;
  limits.WallSeconds = bounds.Seconds;
  const platform::TProgramRun run = platform::RunLimitedProgram(program, {xps, pdf}, limits);
  const std::string said = FirstLine(run.ErrorOutput);
  const std::string memory = "needs more memory than the " +
                             std::to_string(bounds.MemoryBytes / (1024 * 1024)) + " MiB allowed";
  switch (run.End) {
  case platform::TProgramEnd::NotStarted:
    throw TFailure("XPS renderer cannot be started: " + run.Detail);
  case platform::TProgramEnd::CpuTimeLimit:
  case platform::TProgramEnd::WallTimeLimit:
    throw TFailure("XPS document took longer than " + std::to_string(bounds.Seconds) +
                   " s to render");
  case platform::TProgramEnd::Crashed:
    // A library that does not check a failed allocation dies of it: the memory bound is the
    // likely cause, a damaged document the other one.
    throw TFailure("XPS renderer ended abnormally (" + run.Detail +
                   (said.empty() ? "" : ": " + said) + "); the document is damaged or " + memory);
  case platform::TProgramEnd::Exited:
    break;
  }
  if (run.ExitCode == kXpsRenderDone) return;
  if (run.ExitCode == kXpsRenderNoMemory) throw TFailure("XPS document " + memory);
  throw TFailure(
      !said.empty() ? said : "XPS renderer failed with exit code " + std::to_string(run.ExitCode));
}

class TCupsFilePrinter : public IFilePrinter {
public:
  explicit TCupsFilePrinter(const TXpsRenderLimits& limits) : FLimits(limits) {}

  bool PrintXPSFile(const std::string& printerName, const std::string& filePath,
                    const std::string& docName, bool waitAndDeleteFile) override {
    return Run("PrintXPSFile", filePath, waitAndDeleteFile, [&] {
      const TRenderedPdf pdf(filePath + ".pdf");
      RenderXps(FLimits, filePath, pdf.Path());
      TFileSource source(pdf.Path());
      SubmitPdf(printerName, docName, source);
    });
  }

  bool PrintPDFFile(const std::string& printerName, const std::string& filePath,
                    const std::string& docName, bool waitAndDeleteFile) override {
    return Run("PrintPDFFile", filePath, waitAndDeleteFile, [&] {
      CheckPdfFile(filePath);
      TFileSource source(filePath);
      SubmitPdf(printerName, docName, source);
    });
  }

  std::string LastError() override {
    std::lock_guard lock(FLock);
    const auto it = FLastError.find(std::this_thread::get_id());
    return it != FLastError.end() ? it->second : std::string();
  }

private:
  template <typename F>
  bool Run(const char* method, const std::string& filePath, bool deleteFile, F&& print) {
    std::string failure;
    try {
      print();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    SetLastError(failure);
    if (!failure.empty()) {
      tolvik::LogError(std::string("TXPSFilePrinter.") + method + ": " + failure);
      return false;
    }
    if (deleteFile) {
      std::error_code ignored;
      std::filesystem::remove(filePath, ignored);
    }
    return true;
  }

  // Documents of several channels are printed at once, each on its caller's thread: the last
  // error is the caller's own.
  void SetLastError(const std::string& text) {
    std::lock_guard lock(FLock);
    if (text.empty())
      FLastError.erase(std::this_thread::get_id());
    else
      FLastError[std::this_thread::get_id()] = text;
  }

  TXpsRenderLimits FLimits;
  std::mutex FLock;
  std::map<std::thread::id, std::string> FLastError;
};

} // namespace

void SubmitPdfFile(const std::string& printerName, const std::string& path,
                   const std::string& docName, const TCupsJobOptions& options) {
  TFileSource source(path);
  SubmitPdf(printerName, docName, source, options);
}

std::unique_ptr<IFilePrinter> NewCupsFilePrinter(const TXpsRenderLimits& limits) {
  return std::make_unique<TCupsFilePrinter>(limits);
}

} // namespace solvanta::print
