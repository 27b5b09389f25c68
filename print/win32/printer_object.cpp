/*
 * Keeps a list of the spooler's printers with one active entry, and takes a single-page bitmap
 * document from opening to the print queue. The list is filled on first use and stays until
 * Refresh discards it together with the active index. BeginDoc sets FDC and FDocumentOpen,
 * DrawImage needs both, and EndDoc gives up FDC before it submits the file. An open document
 * without a device context is therefore finished but not yet accepted by the queue. DropDocument
 * resets this state after a successful submission, a failed write, an abort or destruction.
 */
#include "print/win32/printer_object.h"

#include "platform/win32/wide.h"
#include "print/printer_details.h"
#include "print/win32/image_decode.h"
#include "print/win32/spooler.h"
#include "print/win32/win_backend.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <filesystem>

namespace solvanta::print::win32 {

using platform::win32::ErrorText;
using platform::win32::Widen;

TWinPrinterObject::~TWinPrinterObject() {
  DropDocument();
}

void TWinPrinterObject::Enumerate() {
  std::vector<TPlatformPrinterEntry> entries;
  for (const std::string& name : EnumeratePrinterNames()) {
    TPlatformPrinterEntry entry;
    entry.Title = name;
    entry.Device = name;
    entry.Queue = name;
    entry.DPIs = PrinterResolutions(name);
    if (!entry.DPIs.empty()) {
      // Set before the device mode is read, so the first resolution stays selected when the mode
      // cannot be read or gives no positive quality.
      entry.DPIIndex = 0;
      try {
        const std::vector<std::uint8_t> mode = DefaultDeviceMode(name);
        const DEVMODEW* dm = AsDeviceMode(mode);
        // dmPrintQuality is a resolution in dots per inch when positive (negative values are
        // the coarse draft..high levels); without a y resolution it is square.
        if ((dm->dmFields & DM_PRINTQUALITY) && dm->dmPrintQuality > 0) {
          // A quality of 600 with a y resolution of 1200 selects 600 x 1200; with the y flag
          // missing it selects 600 x 600.
          const std::int32_t y =
              (dm->dmFields & DM_YRESOLUTION) && dm->dmYResolution > 0 ? dm->dmYResolution
                                                                        : dm->dmPrintQuality;
          entry.SelectDPI(dm->dmPrintQuality, y);
        }
      } catch (const std::exception& e) {
        // The failure costs only the preselected resolution: the printer is still added to the
        // list.
        tolvik::LogWarning("No device mode of " + name + ": " + e.what());
      }
    }
    entries.push_back(std::move(entry));
  }
  // Stored only once the loop is through, so an exception on the way leaves FPrinters as it was
  // and the next Printers call enumerates again.
  FPrinters = std::move(entries);
}

const std::vector<TPlatformPrinterEntry>& TWinPrinterObject::Printers() {
  if (!FPrinters) Enumerate();
  return *FPrinters;
}

TPlatformPrinterEntry& TWinPrinterObject::Printer(int index) {
  Printers();
  if (index < 0 || index >= static_cast<int>(FPrinters->size()))
    throw tolvik::Exception("Printer index out of range");
  return (*FPrinters)[static_cast<std::size_t>(index)];
}

// References handed out by Printers, Printer or ActivePrinter dangle after this. An open document
// is not affected, because BeginDoc copied its queue name.
void TWinPrinterObject::Refresh() {
  FPrinters.reset();
  FActive = -1;
}

bool TWinPrinterObject::HasActivePrinter() {
  // A choice once made is kept, so a new system default is noticed only after Refresh has set
  // FActive back to -1.
  if (FActive >= 0 && FActive < Count()) return true;
  FActive = -1;
  const std::string name = DefaultPrinterName();
  if (name.empty()) return false;
  for (int i = 0; i < Count(); ++i)
    if (SameTextAscii(Printer(i).Device, name)) {
      FActive = i;
      break;
    }
  // Still -1 when the default printer is not among the listed ones, which counts as having no
  // active printer.
  return FActive >= 0;
}

TPlatformPrinterEntry& TWinPrinterObject::ActivePrinter() {
  return Printer(ActiveIndex());
}

int TWinPrinterObject::ActiveIndex() {
  if (!HasActivePrinter()) throw tolvik::Exception(kNoDefaultPrinter);
  return FActive;
}

void TWinPrinterObject::SetActivePrinter(int index) {
  if (Printing()) throw tolvik::Exception(kPrintingInProgress);
  // Called for its range check alone: it throws before FActive changes.
  Printer(index);
  FActive = index;
}

std::string TWinPrinterObject::NameOf(int index) {
  // A negative index stands for the system's default printer, and the name is empty when there is
  // none.
  return index < 0 ? DefaultPrinterName() : Printer(index).Queue;
}

std::int32_t TWinPrinterObject::DefaultPaperCode(int index) {
  const std::string name = NameOf(index);
  if (name.empty()) return 0;
  try {
    const std::vector<std::uint8_t> mode = DefaultDeviceMode(name);
    const DEVMODEW* dm = AsDeviceMode(mode);
    // dmPaperSize holds a value only when its flag is set; 0 reports an unknown paper, as it does
    // for a missing printer or an unreadable mode.
    return (dm->dmFields & DM_PAPERSIZE) ? dm->dmPaperSize : 0;
  } catch (const std::exception& e) {
    tolvik::LogWarning("No default paper of " + name + ": " + e.what());
    return 0;
  }
}

TPaperList TWinPrinterObject::PaperList(int index) {
  const std::string name = NameOf(index);
  tolvik::LogMessage(tolvik::Format("Papers of Device: %s", name.c_str()));
  if (name.empty()) return {};
  return PrinterPapers(name);
}

void TWinPrinterObject::BeginDoc(const std::string& documentFile) {
  if (Printing()) throw tolvik::Exception(kPrintingInProgress);
  TPlatformPrinterEntry& active = ActivePrinter();
  TDocumentSettings settings;
  settings.PaperCode = GetActivePrinterPageSize(*this);
  settings.Resolution = active.CurrentDPI();
  settings.Copies = Copies;
  settings.Orientation = Orientation;
  // Built before the file is made, so a failure here leaves nothing to remove.
  const std::vector<std::uint8_t> mode = DeviceModeWith(active.Queue, settings);

  // The file is made new before the spooler writes into it: a file that has the name already is
  // not taken over.
  const std::wstring path = Widen(documentFile);
  HANDLE made = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (made == INVALID_HANDLE_VALUE)
    throw tolvik::Exception("Printer is not ready: cannot make " + documentFile + ": " +
                            ErrorText(::GetLastError()));
  ::CloseHandle(made);
  // Deletes the new file on every throw up to the point where Keep is set. It comes after the
  // creation check, so a file that already had the name is not deleted.
  struct TRemoveUnlessKept {
    std::wstring Path;
    bool Keep = false;
    ~TRemoveUnlessKept() {
      if (!Keep) ::DeleteFileW(Path.c_str());
    }
  } keep{path};

  const std::wstring device = Widen(active.Queue);
  HDC dc = ::CreateDCW(L"WINSPOOL", device.c_str(), nullptr, AsDeviceMode(mode));
  if (dc == nullptr)
    throw tolvik::Exception("Printer is not ready: " + ErrorText(::GetLastError()));
  const std::wstring title = Widen(Title);
  DOCINFOW info{};
  info.cbSize = sizeof info;
  info.lpszDocName = title.c_str();
  info.lpszOutput = path.c_str();
  if (::StartDocW(dc, &info) <= 0) {
    // Read before the cleanup calls, which may overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    ::DeleteDC(dc);
    throw tolvik::Exception("Printer is not ready: StartDoc: " + ErrorText(error));
  }
  if (::StartPage(dc) <= 0) {
    const DWORD error = ::GetLastError();
    ::AbortDoc(dc);
    ::DeleteDC(dc);
    throw tolvik::Exception("Printer is not ready: StartPage: " + ErrorText(error));
  }
  FDC = dc;
  FDocumentFile = documentFile;
  // Queue and title are copied because EndDoc may submit much later, or repeatedly, while the
  // active printer or Title may have changed.
  FDocumentPrinter = active.Queue;
  FDocumentTitle = Title;
  FDocumentOpen = true;
  keep.Keep = true;
}

int TWinPrinterObject::PageWidth() const {
  return FDC != nullptr ? ::GetDeviceCaps(FDC, HORZRES) : 0;
}

int TWinPrinterObject::PageHeight() const {
  return FDC != nullptr ? ::GetDeviceCaps(FDC, VERTRES) : 0;
}

void TWinPrinterObject::DrawImage(const std::uint8_t* data, std::size_t size,
                                  std::uint64_t maxPixels) {
  if (!Printing()) throw tolvik::Exception("Printer is not printing");
  // Reached after the queue refused the job: the document is still open, but its page is already
  // closed.
  if (FDC == nullptr) throw tolvik::Exception("The document is complete: end or abort it");
  const TDecodedImage image = DecodeBoundedImage(data, size, maxPixels);
  // The device context's origin is the top-left corner of the printable area, HORZRES x VERTRES
  // pixels, PHYSICALOFFSET from the paper's edge.
  const auto [dw, dh] = FitToPage(image.Width, image.Height, PageWidth(), PageHeight());
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
  bmi.bmiHeader.biWidth = image.Width;
  bmi.bmiHeader.biHeight = -image.Height; // top row first
  bmi.bmiHeader.biPlanes = 1;
  // At 32 bits a pixel each row is a multiple of four bytes, as a DIB requires, so the rows need
  // no padding.
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  // Smooth scaling, not the fast one that drops rows and columns.
  ::SetStretchBltMode(FDC, HALFTONE);
  ::SetBrushOrgEx(FDC, 0, 0, nullptr);
  // The image starts at the origin rather than being centred. A failure throws but leaves the
  // document open, for the caller to end or abort.
  if (::StretchDIBits(FDC, 0, 0, dw, dh, 0, 0, image.Width, image.Height, image.Pixels.data(),
                      &bmi, DIB_RGB_COLORS, SRCCOPY) == 0)
    throw tolvik::Exception("The image cannot be drawn on the page: " +
                            ErrorText(::GetLastError()));
}

void TWinPrinterObject::EndDoc() {
  if (!Printing()) return;
  if (FDC != nullptr) {
    // Cleared first, so that DropDocument does not release the context a second time and a
    // repeated EndDoc goes straight to submitting the file.
    HDC dc = std::exchange(FDC, nullptr);
    const bool finished = ::EndPage(dc) > 0 && ::EndDoc(dc) > 0;
    const DWORD error = ::GetLastError();
    if (!finished) ::AbortDoc(dc);
    ::DeleteDC(dc);
    if (!finished) {
      // Copied because DropDocument clears FDocumentFile before the message is built.
      const std::string path = FDocumentFile;
      DropDocument();
      throw tolvik::Exception("The document could not be written to " + path + ": " +
                              ErrorText(error));
    }
  }
  std::string reason;
  // Throws without DropDocument, so the file, queue and title remain for another attempt.
  if (!PrintRawFile(FDocumentFile, FDocumentPrinter, FDocumentTitle, reason, FRawDocuments))
    throw tolvik::Exception("printer " + FDocumentPrinter + " refused the job: " + reason);
  DropDocument();
}

void TWinPrinterObject::Abort() {
  DropDocument();
}

void TWinPrinterObject::DropDocument() {
  // The context goes before the file, since its job writes into that file. With nothing open both
  // steps are skipped, so repeated calls have no effect.
  if (FDC != nullptr) {
    ::AbortDoc(FDC);
    ::DeleteDC(FDC);
    FDC = nullptr;
  }
  if (!FDocumentFile.empty()) {
    ::DeleteFileW(Widen(FDocumentFile).c_str());
    FDocumentFile.clear();
  }
  FDocumentOpen = false;
}

TWinPrinterObject& WinPrinterObject() {
  return CurrentSpoolerBackend().Printer();
}

} // namespace solvanta::print::win32
