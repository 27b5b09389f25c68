#include "print/cups/printer_helpers.h"

#include "print/cups/cups_backend.h"
#include "print/cups/cups_job.h"
#include "print/job_folder.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <cups/cups.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace solvanta::print {

// A raw document on a queue, over a connection of its own, so that several documents can be open
// at once.
struct TCupsRawDocument {
  TCupsJob Job;
  std::string Note; // the job's note in the job folder, while the document is on the way
  ~TCupsRawDocument() {
    std::error_code ignored;
    if (!Note.empty()) std::filesystem::remove(Note, ignored);
  }
};

namespace {

constexpr const char* kUnit = "Solvanta.Channels.Print.WinExtended";
constexpr const char* kPrinterNameInvalid = "The printer name is invalid.";
constexpr std::size_t kRawFilePiece = 64 * 1024;

struct TDestList {
  cups_dest_t* Dests = nullptr;
  int Count = 0;
  TDestList() { Count = cupsGetDests2(CUPS_HTTP_DEFAULT, &Dests); }
  ~TDestList() { cupsFreeDests(Count, Dests); }
  TDestList(const TDestList&) = delete;
  TDestList& operator=(const TDestList&) = delete;
};

std::string Option(const cups_dest_t& dest, const char* name) {
  const char* value = cupsGetOption(name, dest.num_options, dest.options);
  return value != nullptr ? value : "";
}

constexpr const char* kRawJobNoteSuffix = ".spooling";

// Notes the job in the job folder until the document is whole at the server, so that the next
// run cancels it if this one ends before (see CancelLeftoverRawJobs).
void NoteRawJob(TCupsRawDocument& doc, int jobId, const std::string& queue) {
  try {
    const std::string note = JobFolder() + "/" + std::to_string(jobId) + kRawJobNoteSuffix;
    std::ofstream out(note, std::ios::binary | std::ios::trunc);
    out << cupsServer() << '\n' << queue;
    out.close();
    if (out) doc.Note = note;
  } catch (const std::exception& e) {
    tolvik::LogWarning(tolvik::Format("Job %d on %s is not noted in the job folder: %s", jobId,
                                      queue.c_str(), e.what()));
  }
}

std::unique_ptr<TCupsRawDocument> StartRawDocument(const std::string& queue,
                                                   const std::string& documentName) {
  auto doc = std::make_unique<TCupsRawDocument>();
  TCupsRawDocument& d = *doc;
  if (!doc->Job.Start(queue, documentName, CUPS_FORMAT_RAW, {}, false,
                      [&](int jobId) { NoteRawJob(d, jobId, queue); }))
    return nullptr;
  return doc;
}

bool WriteRawDocument(TCupsRawDocument& doc, const void* bytes, std::size_t size) {
  return doc.Job.Write(bytes, size);
}

bool FinishRawDocument(TCupsRawDocument& doc) {
  return doc.Job.Finish();
}

bool CancelRawDocument(TCupsRawDocument& doc) {
  return doc.Job.Cancel();
}

// The CUPS queue of a name, or a raised error with the given text.
std::string ExistingQueue(const std::string& printerName, const char* error) {
  std::string queue = CupsQueueOf(printerName);
  if (queue.empty()) throw tolvik::Exception(error);
  return queue;
}

} // namespace

std::string QueueTitle(const std::string& queue, const std::string& deviceUri) {
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, deviceUri.c_str(), scheme, sizeof scheme, user,
                      sizeof user, host, sizeof host, &port, resource,
                      sizeof resource) < HTTP_URI_STATUS_OK)
    return queue;
  const std::string s = scheme;
  if (s != "ipp" && s != "ipps" && s != "http" && s != "https") return queue;
  std::string path = resource;
  const auto query = path.find('?');
  if (query != std::string::npos) path.erase(query);
  std::string remote;
  for (const char* prefix : {"/printers/", "/classes/"}) {
    if (path.rfind(prefix, 0) == 0) remote = path.substr(std::strlen(prefix));
  }
  if (remote.empty() || remote.find('/') != std::string::npos || host[0] == '\0') return queue;
  std::string server = host;
  if (port != 0 && port != 631) server.append(":").append(std::to_string(port));
  return "\\\\" + server + "\\" + remote;
}

std::vector<TCupsQueue> EnumerateCupsQueues() {
  TDestList list;
  std::vector<TCupsQueue> queues;
  for (int i = 0; i < list.Count; ++i) {
    const cups_dest_t& dest = list.Dests[i];
    if (dest.instance != nullptr) continue;
    TCupsQueue q;
    q.Queue = dest.name;
    q.DeviceUri = Option(dest, "device-uri");
    q.Driver = Option(dest, "printer-make-and-model");
    q.Title = QueueTitle(q.Queue, q.DeviceUri);
    q.IsDefault = dest.is_default != 0;
    q.State = PrinterStateText(Option(dest, "printer-state"), Option(dest, "printer-state-reasons"),
                               Option(dest, "printer-is-accepting-jobs"));
    queues.push_back(std::move(q));
  }
  return queues;
}

std::string PrinterStateText(const std::string& state, const std::string& reasons,
                             const std::string& accepting) {
  std::string text;
  if (state == "3") {
    text = "idle";
  } else if (state == "4") {
    text = "printing";
  } else if (state == "5") {
    // cupsdisable marks the queue "paused"; a queue stopped by its own failure is not.
    bool paused = false;
    std::size_t start = 0;
    while (start <= reasons.size()) {
      const std::size_t end = std::min(reasons.find(',', start), reasons.size());
      if (reasons.compare(start, end - start, "paused") == 0) paused = true;
      start = end + 1;
    }
    text = paused ? "paused" : "stopped";
  }
  if (!text.empty() && accepting == "false") text += ", not accepting jobs";
  return text;
}

std::string CupsQueueOf(const std::string& printerName) {
  if (printerName.empty()) return {};
  if (printerName.rfind("\\\\", 0) != 0 && printerName.find('/') == std::string::npos) {
    // A queue name: one question to the server.
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printerName.c_str(), nullptr);
    std::string queue = dest != nullptr && dest->instance == nullptr ? dest->name : "";
    cupsFreeDests(dest != nullptr ? 1 : 0, dest);
    if (!queue.empty()) return queue;
  }
  for (const auto& q : EnumerateCupsQueues())
    if (q.Title != q.Queue && SameTextAscii(q.Title, printerName)) return q.Queue;
  return {};
}

std::string OpenRawPrinter(const std::string& printerName) {
  if (!printerName.empty()) {
    // Names longer than the spooler's buffer are cut as the Windows spooler cuts them.
    return ExistingQueue(printerName.substr(0, 253), kPrinterNameInvalid);
  }
  for (const auto& q : EnumerateCupsQueues())
    if (q.IsDefault) return q.Queue;
  throw tolvik::Exception(kPrinterNameInvalid);
}

std::string GetDriverOfPrinter(const std::string& printerName) {
  auto scope = tolvik::LogNamedScope(kUnit, "GetDriverOfPrinter");
  const std::string queue = OpenRawPrinter(printerName);
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
  if (dest == nullptr) throw tolvik::Exception(kPrinterNameInvalid);
  const std::string driver = Option(*dest, "printer-make-and-model");
  cupsFreeDests(1, dest);
  return driver;
}

// ----- raw documents --------------------------------------------------------------------------

TRawDocuments::TRawDocuments() = default;

TRawDocuments::~TRawDocuments() {
  // Documents nobody ends any more: their jobs are cancelled rather than left waiting at the
  // server for the rest of a document.
  for (auto& [handle, doc] : FDocuments)
    CancelRawDocument(*doc);
}

std::int32_t TRawDocuments::NextDocumentNumber() {
  // Counts from 1 and wraps from 2147483647 to 0.
  std::int32_t current = FNextDocumentNumber.load();
  std::int32_t next = 0;
  do {
    next = current == INT32_MAX ? 0 : current + 1;
  } while (!FNextDocumentNumber.compare_exchange_weak(current, next));
  return next;
}

TRawHandle TRawDocuments::Begin(const std::string& printerName, const std::string& documentName) {
  if (printerName.empty()) return 0;
  const std::string name = documentName.empty()
                               ? "Solvanta_RawDocument_" + std::to_string(NextDocumentNumber())
                               : documentName;
  const std::string queue = ExistingQueue(printerName, kPrinterCouldNotOpen);
  auto doc = StartRawDocument(queue, name);
  if (doc == nullptr) return 0;
  std::lock_guard lock(FLock);
  const TRawHandle handle = ++FNextHandle;
  FDocuments.emplace(handle, std::move(doc));
  return handle;
}

bool TRawDocuments::Write(TRawHandle handle, const void* bytes, std::size_t size) {
  if (handle == 0) return false;
  std::lock_guard lock(FLock);
  auto it = FDocuments.find(handle);
  return it != FDocuments.end() && WriteRawDocument(*it->second, bytes, size);
}

std::unique_ptr<TCupsRawDocument> TRawDocuments::Take(TRawHandle handle) {
  std::lock_guard lock(FLock);
  auto it = FDocuments.find(handle);
  if (it == FDocuments.end()) return nullptr;
  auto doc = std::move(it->second);
  FDocuments.erase(it);
  return doc;
}

bool TRawDocuments::End(TRawHandle handle) {
  auto doc = Take(handle);
  return doc != nullptr && FinishRawDocument(*doc);
}

bool TRawDocuments::Abort(TRawHandle handle) {
  auto doc = Take(handle);
  return doc != nullptr && CancelRawDocument(*doc);
}

std::size_t TRawDocuments::Open() {
  std::lock_guard lock(FLock);
  return FDocuments.size();
}

TRawHandle RawBeginDoc(const std::string& printerName, const std::string& documentName) {
  return CurrentCupsBackend().RawDocuments().Begin(printerName, documentName);
}

bool RawWrite(TRawHandle handle, const void* bytes, std::size_t size) {
  return CurrentCupsBackend().RawDocuments().Write(handle, bytes, size);
}

bool RawEndDoc(TRawHandle handle) {
  return CurrentCupsBackend().RawDocuments().End(handle);
}

bool RawAbort(TRawHandle handle) {
  return CurrentCupsBackend().RawDocuments().Abort(handle);
}

std::size_t OpenRawDocuments() {
  return CurrentCupsBackend().RawDocuments().Open();
}

bool RawFilePrinter(const std::string& fileName, const std::string& printerName,
                    const std::string& documentName) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(fileName, error) || printerName.empty()) return false;
  const std::string name =
      documentName.empty() ? std::filesystem::path(fileName).filename().string() : documentName;
  const std::string queue = ExistingQueue(printerName, kPrinterCouldNotOpen);
  std::ifstream file(fileName, std::ios::binary);
  if (!file) return false;
  auto doc = StartRawDocument(queue, name);
  if (doc == nullptr) return false;
  // Streamed in pieces: a document of any size costs one piece of memory.
  std::vector<char> piece(kRawFilePiece);
  while (file) {
    file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto n = static_cast<std::size_t>(file.gcount());
    if (n > 0 && !WriteRawDocument(*doc, piece.data(), n)) {
      CancelRawDocument(*doc);
      return false;
    }
  }
  if (file.bad()) {
    CancelRawDocument(*doc);
    return false;
  }
  return FinishRawDocument(*doc);
}

bool RawPrinterExists(const std::string& printerName) {
  if (printerName.empty()) return false;
  ExistingQueue(printerName, kPrinterCouldNotOpen);
  return true;
}

int CancelLeftoverRawJobs(const std::string& folder) {
  // Read with opendir: the library's directory iterator would add its shared state's type
  // information to the plug-in's exports in builds without inlining.
  std::vector<std::string> notes;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      const std::size_t suffix = name.size() - std::strlen(kRawJobNoteSuffix);
      if (name.size() > std::strlen(kRawJobNoteSuffix) &&
          name.compare(suffix, std::string::npos, kRawJobNoteSuffix) == 0)
        notes.push_back(name.substr(0, suffix));
    }
    ::closedir(dir);
  }
  int cancelled = 0;
  for (const std::string& stem : notes) {
    if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos ||
        stem.size() > 9)
      continue;
    std::ifstream in(folder + "/" + stem + kRawJobNoteSuffix, std::ios::binary);
    std::string server;
    std::string queue;
    std::getline(in, server);
    std::getline(in, queue, '\0');
    // A job number means nothing at another server.
    if (queue.empty() || server != cupsServer()) continue;
    const int jobId = std::stoi(stem);
    const bool done = cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.c_str(), jobId, 0) == IPP_STATUS_OK;
    tolvik::LogMessage(tolvik::Format("Job %d on %s, left unfinished by an earlier run, %s", jobId,
                                      queue.c_str(),
                                      done ? "was cancelled" : "could not be cancelled (gone?)"));
    if (done) ++cancelled;
  }
  return cancelled;
}

} // namespace solvanta::print
