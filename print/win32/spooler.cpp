#include "print/win32/spooler.h"

#include "platform/win32/wide.h"
#include "print/job_folder.h"
#include "print/win32/win_backend.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <winspool.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>

namespace solvanta::print::win32 {

using platform::win32::ErrorText;
using platform::win32::Narrow;
using platform::win32::Widen;

namespace {

constexpr const char* kRawJobNoteSuffix = ".spooling";
constexpr std::size_t kFilePiece = 64 * 1024;

thread_local std::string tLastRawError;

// One opened printer, closed with its scope.
class TPrinterHandle {
public:
  explicit TPrinterHandle(const std::string& name) {
    std::wstring wide = Widen(name);
    if (name.empty() || !::OpenPrinterW(wide.data(), &FHandle, nullptr)) FHandle = nullptr;
  }
  ~TPrinterHandle() {
    if (FHandle != nullptr) ::ClosePrinter(FHandle);
  }
  TPrinterHandle(const TPrinterHandle&) = delete;
  TPrinterHandle& operator=(const TPrinterHandle&) = delete;
  HANDLE Get() const { return FHandle; }
  HANDLE Release() { return std::exchange(FHandle, nullptr); }

private:
  HANDLE FHandle = nullptr;
};

HANDLE OpenOrRaise(TPrinterHandle& printer) {
  if (printer.Get() == nullptr) throw tolvik::Exception(kPrinterCouldNotOpen);
  return printer.Get();
}

// The device mode the driver gives for in (null: its default), with the fields of in applied.
std::vector<std::uint8_t> DocumentProperties(const std::string& printerName, const DEVMODEW* in) {
  TPrinterHandle printer(printerName);
  HANDLE handle = OpenOrRaise(printer);
  std::wstring wide = Widen(printerName);
  const LONG size = ::DocumentPropertiesW(nullptr, handle, wide.data(), nullptr, nullptr, 0);
  if (size <= 0)
    throw tolvik::Exception("The printer " + printerName +
                            " gives no device mode: " + ErrorText(::GetLastError()));
  // A driver's private part follows the public fields; the buffer holds both, and never less
  // than the public structure so that its fields can be read.
  std::vector<std::uint8_t> out(std::max<std::size_t>(static_cast<std::size_t>(size),
                                                      sizeof(DEVMODEW)));
  DWORD mode = DM_OUT_BUFFER;
  if (in != nullptr) mode |= DM_IN_BUFFER;
  const LONG result = ::DocumentPropertiesW(nullptr, handle, wide.data(),
                                            reinterpret_cast<DEVMODEW*>(out.data()),
                                            const_cast<DEVMODEW*>(in), mode);
  if (result != IDOK)
    throw tolvik::Exception("The printer " + printerName +
                            " does not take the document settings: " +
                            ErrorText(::GetLastError()));
  return out;
}

// DeviceCapabilitiesW of the printer on its port; the count of entries, -1 when it has none.
int Capability(const std::wstring& printer, const std::wstring& port, WORD what, void* out) {
  return ::DeviceCapabilitiesW(printer.c_str(), port.empty() ? nullptr : port.c_str(), what,
                               static_cast<LPWSTR>(out), nullptr);
}

std::wstring PortOf(const std::string& printerName) {
  try {
    return Widen(PrinterFacts(printerName).Port);
  } catch (...) {
    return {};
  }
}

} // namespace

std::vector<std::string> EnumeratePrinterNames() {
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0;
  DWORD count = 0;
  std::vector<std::uint8_t> buffer;
  // The list may grow between the size query and the read.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (::EnumPrintersW(flags, nullptr, 4, buffer.empty() ? nullptr : buffer.data(),
                        static_cast<DWORD>(buffer.size()), &needed, &count))
      break;
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      throw tolvik::Exception("The printers cannot be listed: " + ErrorText(::GetLastError()));
    buffer.assign(needed, 0);
    count = 0;
  }
  std::vector<std::string> names;
  const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
  for (DWORD i = 0; i < count && !buffer.empty(); ++i)
    if (info[i].pPrinterName != nullptr) names.push_back(Narrow(info[i].pPrinterName));
  return names;
}

std::string DefaultPrinterName() {
  DWORD size = 0;
  ::GetDefaultPrinterW(nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!::GetDefaultPrinterW(name.data(), &size)) return {};
  name.resize(wcsnlen(name.c_str(), name.size()));
  return Narrow(name);
}

TPrinterFacts PrinterFacts(const std::string& printerName) {
  TPrinterHandle printer(printerName);
  HANDLE handle = OpenOrRaise(printer);
  DWORD needed = 0;
  ::GetPrinterW(handle, 2, nullptr, 0, &needed);
  std::vector<std::uint8_t> buffer(needed);
  if (needed == 0 || !::GetPrinterW(handle, 2, buffer.data(), needed, &needed))
    throw tolvik::Exception("The printer " + printerName +
                            " cannot be read: " + ErrorText(::GetLastError()));
  const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  TPrinterFacts facts;
  if (info->pDriverName != nullptr) facts.Driver = Narrow(info->pDriverName);
  if (info->pPortName != nullptr) facts.Port = Narrow(info->pPortName);
  return facts;
}

bool PrinterOpens(const std::string& printerName) {
  TPrinterHandle printer(printerName);
  return printer.Get() != nullptr;
}

std::vector<std::uint8_t> DefaultDeviceMode(const std::string& printerName) {
  return DocumentProperties(printerName, nullptr);
}

std::vector<std::uint8_t> DeviceModeWith(const std::string& printerName,
                                         const TDocumentSettings& settings) {
  std::vector<std::uint8_t> mode = DefaultDeviceMode(printerName);
  auto* dm = reinterpret_cast<DEVMODEW*>(mode.data());
  dm->dmFields = 0;
  if (settings.PaperCode > 0) {
    dm->dmPaperSize = static_cast<short>(settings.PaperCode);
    dm->dmFields |= DM_PAPERSIZE;
  }
  if (settings.Resolution.x > 0 && settings.Resolution.y > 0) {
    dm->dmPrintQuality = static_cast<short>(settings.Resolution.x);
    dm->dmYResolution = static_cast<short>(settings.Resolution.y);
    dm->dmFields |= DM_PRINTQUALITY | DM_YRESOLUTION;
  }
  if (settings.Copies > 0) {
    dm->dmCopies = static_cast<short>(std::min<std::int32_t>(settings.Copies, SHRT_MAX));
    dm->dmFields |= DM_COPIES;
  }
  dm->dmOrientation = settings.Orientation == 1 ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
  dm->dmFields |= DM_ORIENTATION;
  return DocumentProperties(printerName, dm);
}

TPaperList PrinterPapers(const std::string& printerName) {
  const std::wstring printer = Widen(printerName);
  const std::wstring port = PortOf(printerName);
  const int codes = Capability(printer, port, DC_PAPERS, nullptr);
  const int names = Capability(printer, port, DC_PAPERNAMES, nullptr);
  if (codes <= 0 && names <= 0) return {};
  if (codes != names) throw tolvik::Exception(kPaperCountsDiffer);
  std::vector<WORD> code(static_cast<std::size_t>(codes));
  // Each name is a field of 64 characters, NUL-terminated only when shorter.
  std::vector<wchar_t> name(static_cast<std::size_t>(names) * 64 + 1, L'\0');
  if (Capability(printer, port, DC_PAPERS, code.data()) != codes ||
      Capability(printer, port, DC_PAPERNAMES, name.data()) != names)
    throw tolvik::Exception(kPaperCountsDiffer);
  TPaperList list;
  for (int i = 0; i < codes; ++i) {
    const wchar_t* field = name.data() + static_cast<std::size_t>(i) * 64;
    list.emplace_back(Narrow(std::wstring_view(field, wcsnlen(field, 64))), code[i]);
  }
  return list;
}

std::vector<TDPI> PrinterResolutions(const std::string& printerName) {
  const std::wstring printer = Widen(printerName);
  const std::wstring port = PortOf(printerName);
  const int count = Capability(printer, port, DC_ENUMRESOLUTIONS, nullptr);
  if (count <= 0) return {};
  std::vector<LONG> pairs(static_cast<std::size_t>(count) * 2);
  const int read = Capability(printer, port, DC_ENUMRESOLUTIONS, pairs.data());
  std::vector<TDPI> dpis;
  for (int i = 0; i < std::min(read, count); ++i)
    dpis.push_back({static_cast<std::int32_t>(pairs[2 * i]),
                    static_cast<std::int32_t>(pairs[2 * i + 1])});
  return dpis;
}

std::vector<POINT> PrinterPaperSizes(const std::string& printerName) {
  const std::wstring printer = Widen(printerName);
  const std::wstring port = PortOf(printerName);
  const int count = Capability(printer, port, DC_PAPERSIZE, nullptr);
  if (count <= 0) return {};
  std::vector<POINT> sizes(static_cast<std::size_t>(count));
  const int read = Capability(printer, port, DC_PAPERSIZE, sizes.data());
  sizes.resize(static_cast<std::size_t>(std::clamp(read, 0, count)));
  return sizes;
}

// --- raw documents ----------------------------------------------------------------------------

std::int32_t TRawDocumentCount::NextDocumentNumber() {
  std::int32_t current = FNextNumber.load();
  std::int32_t next = 0;
  do {
    next = current == INT32_MAX ? 0 : current + 1;
  } while (!FNextNumber.compare_exchange_weak(current, next));
  return next;
}

std::unique_ptr<TRawDocument> TRawDocument::Begin(const std::string& printerName,
                                                  const std::string& title,
                                                  std::shared_ptr<TRawDocumentCount> count) {
  tLastRawError.clear();
  if (count == nullptr) count = std::make_shared<TRawDocumentCount>();
  if (printerName.empty()) {
    tLastRawError = "no printer named";
    return nullptr;
  }
  TPrinterHandle printer(printerName);
  if (printer.Get() == nullptr) throw tolvik::Exception(kPrinterCouldNotOpen);
  std::wstring name = Widen(title.empty() ? tolvik::Format("Solvanta_RawDocument_%d",
                                                           count->NextDocumentNumber())
                                          : title);
  std::wstring datatype = L"RAW";
  DOC_INFO_1W info{};
  info.pDocName = name.data();
  info.pDatatype = datatype.data();
  const DWORD job = ::StartDocPrinterW(printer.Get(), 1, reinterpret_cast<BYTE*>(&info));
  if (job == 0) {
    tLastRawError = "StartDocPrinter: " + ErrorText(::GetLastError());
    return nullptr;
  }
  std::unique_ptr<TRawDocument> doc(new TRawDocument);
  doc->FPrinter = printer.Release();
  doc->FJobId = job;
  doc->FName = printerName;
  doc->FCount = std::move(count);
  ++doc->FCount->FOpen;
  if (!::StartPagePrinter(doc->FPrinter)) {
    tLastRawError = "StartPagePrinter: " + ErrorText(::GetLastError());
    doc->Abort();
    return nullptr;
  }
  doc->FPageOpen = true;
  try {
    const std::string note = JobFolder() + "\\" + std::to_string(job) + kRawJobNoteSuffix;
    std::ofstream out(std::filesystem::u8path(note), std::ios::binary | std::ios::trunc);
    out << printerName;
    out.close();
    if (out) doc->FNote = note;
  } catch (const std::exception& e) {
    tolvik::LogWarning(tolvik::Format("Job %u on %s is not noted in the job folder: %s",
                                      static_cast<unsigned>(job), printerName.c_str(), e.what()));
  }
  return doc;
}

TRawDocument::~TRawDocument() {
  if (FPrinter != nullptr) Abort();
}

void TRawDocument::Fail(const char* call) {
  FReason = std::string(call) + " - printer " + FName + ": " + ErrorText(::GetLastError());
}

bool TRawDocument::Write(const void* bytes, std::size_t size) {
  if (FPrinter == nullptr) {
    FReason = "the document is no longer open";
    return false;
  }
  const auto* at = static_cast<const std::uint8_t*>(bytes);
  while (size > 0) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!::WritePrinter(FPrinter, const_cast<std::uint8_t*>(at), piece, &written) ||
        written == 0) {
      Fail("WritePrinter");
      return false;
    }
    at += written;
    size -= written;
  }
  return true;
}

bool TRawDocument::End() {
  if (FPrinter == nullptr) return false;
  bool ok = true;
  if (FPageOpen && !::EndPagePrinter(FPrinter)) {
    Fail("EndPagePrinter");
    ok = false;
  }
  FPageOpen = false;
  if (ok && !::EndDocPrinter(FPrinter)) {
    Fail("EndDocPrinter");
    ok = false;
  }
  if (!ok) {
    ::AbortPrinter(FPrinter);
  }
  Close();
  return ok;
}

void TRawDocument::Abort() {
  if (FPrinter == nullptr) return;
  ::AbortPrinter(FPrinter);
  // Wine's spooler has no AbortPrinter and would print the document when the printer is closed;
  // deleting the job drops it there. Windows has deleted it already, so this finds no job.
  ::SetJobW(FPrinter, FJobId, 0, nullptr, JOB_CONTROL_DELETE);
  Close();
}

void TRawDocument::Close() {
  ::ClosePrinter(FPrinter);
  FPrinter = nullptr;
  --FCount->FOpen;
  if (!FNote.empty()) {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::u8path(FNote), ignored);
    FNote.clear();
  }
}

std::string LastRawError() {
  return tLastRawError;
}

std::size_t OpenRawDocuments() {
  return CurrentSpoolerBackend().RawDocuments().Open();
}

bool PrintRawFile(const std::string& file, const std::string& printerName,
                  const std::string& title, std::string& reason,
                  std::shared_ptr<TRawDocumentCount> count) {
  // A printer that does not exist is the caller's error, whatever the file.
  if (!printerName.empty() && !PrinterOpens(printerName))
    throw tolvik::Exception(kPrinterCouldNotOpen);
  HANDLE in = ::CreateFileW(Widen(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    reason = "Cannot read " + file + ": " + ErrorText(::GetLastError());
    return false;
  }
  struct TClose {
    HANDLE H;
    ~TClose() { ::CloseHandle(H); }
  } closeIn{in};
  std::unique_ptr<TRawDocument> doc = TRawDocument::Begin(printerName, title, std::move(count));
  if (doc == nullptr) {
    reason = LastRawError();
    return false;
  }
  std::vector<std::uint8_t> piece(kFilePiece);
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(in, piece.data(), static_cast<DWORD>(piece.size()), &read, nullptr)) {
      reason = "Cannot read " + file + ": " + ErrorText(::GetLastError());
      doc->Abort();
      return false;
    }
    if (read == 0) break;
    if (!doc->Write(piece.data(), read)) {
      reason = doc->Reason();
      doc->Abort();
      return false;
    }
  }
  if (!doc->End()) {
    reason = doc->Reason();
    return false;
  }
  return true;
}

int CancelLeftoverRawJobs(const std::string& folder) {
  int cancelled = 0;
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::u8path(folder);
  std::vector<std::filesystem::path> notes;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    if (entry.path().extension() == kRawJobNoteSuffix) notes.push_back(entry.path());
  for (const auto& note : notes) {
    std::ifstream in(note, std::ios::binary);
    std::string printerName((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::string stem = note.stem().string();
    char* end = nullptr;
    const unsigned long job = std::strtoul(stem.c_str(), &end, 10);
    if (job != 0 && end != nullptr && *end == '\0' && !printerName.empty()) {
      bool done = false;
      DWORD failure = ERROR_INVALID_PRINTER_NAME;
      {
        TPrinterHandle printer(printerName);
        if (printer.Get() != nullptr) {
          done = ::SetJobW(printer.Get(), static_cast<DWORD>(job), 0, nullptr,
                           JOB_CONTROL_CANCEL);
          failure = ::GetLastError();
        }
      }
      if (done) {
        ++cancelled;
        tolvik::LogMessage(tolvik::Format("Job %lu left on %s is cancelled", job,
                                          printerName.c_str()));
      } else {
        tolvik::LogWarning(tolvik::Format("Job %lu left on %s cannot be cancelled: %s", job,
                                          printerName.c_str(), ErrorText(failure).c_str()));
      }
    }
    std::filesystem::remove(note, error);
  }
  return cancelled;
}

} // namespace solvanta::print::win32
