/*
 * Keeps the list of open print jobs and takes each from its begin through its data to its end or
 * abort. PrinterBeginDoc checks the GUID and the bounds, then opens a spooler stream, starts a
 * document on the shared platform printer or makes a file in the job folder. PrinterPrint adds
 * data to whichever of these the record names, and PrinterEndDoc hands the job over and, on
 * success, removes record and file. These functions work on copies of records, so lasting changes
 * go through the list. The list has no lock of its own and relies on the plug-in lock.
 */
#include "print/print_jobs.h"

#include "platform/private_file.h"
#include "print/active_printer.h"
#include "print/file_printer.h"
#include "print/job_folder.h"
#include "print/messages.h"
#include "print/platform_printer.h"
#include "print/plugin_main.h"
#include "print/print_core.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <cmath>
#include <cups/cups.h>
#include <filesystem>
#include <fstream>
#include <limits>

namespace solvanta::print {

namespace {

constexpr const char* kUnit = "Solvanta.Channels.Print.Core";

// Built at first use. Adding or removing a record can invalidate references and iterators into the
// vector, so callers take copies before they change it.
std::vector<TPrinterJobRecord>& JobList() {
  static std::vector<TPrinterJobRecord> list;
  return list;
}

// '7' gives 7, 'b' and 'B' both give 11, and a character that is no hex digit gives -1, which
// ParseGuid refuses.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Log(const std::string& text) {
  tolvik::LogMessage(text);
}

// Extension of the title's last path component, from its last "." (with the dot).
std::string TitleExtension(const std::string& title) {
  // Both slashes end a folder part, so a dot in a folder name does not count: "a.b/report" gives
  // an empty text and "docs\report.final.txt" gives ".txt". The result therefore holds no slash
  // and, added to a job's file name, cannot lead to another folder.
  const auto slash = title.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? title : title.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// The job's file is made when the job begins, in the private folder; it is still opened without
// following a link and refused when it is not a private file of this user.
void AppendToFile(const std::string& file, const std::uint8_t* data, std::size_t size) {
  platform::AppendToPrivateFile(file, data, size);
}

// What CUPS said about the last request of this thread.
std::string CupsReason() {
  // Call it straight after the failed operation, since a further CUPS request on this thread can
  // replace the text. A null or empty text gives the fixed sentence.
  const char* text = cupsLastErrorString();
  return text != nullptr && *text != '\0' ? text : "no answer from the print server";
}

bool StartsWithPdfMagic(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(5, '\0');
  in.read(head.data(), 5);
  // A file that cannot be opened or has fewer than five bytes fails the count and is not taken for
  // a PDF.
  return in.gcount() == 5 && SameTextAscii(head, "%PDF-");
}

// A printer whose driver makes PDF files. Here that is the CUPS-PDF driver; the Windows driver
// name is accepted as well for printers that forward to such a machine.
bool IsPdfPrinterDriver(const std::string& printerName) {
  const std::string driver = GetDriverOfPrinter(printerName);
  std::string upper;
  // Just a to z are raised, so the search below ignores case without depending on the locale: a
  // driver called "Generic Cups-pdf Printer" matches.
  for (char c : driver)
    upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return SameTextAscii(driver, "Microsoft Print To PDF") ||
         upper.find("CUPS-PDF") != std::string::npos;
}

// The job is over: its record removed and its document file deleted (when the printing has not
// already taken it).
void RemoveJobAndFile(const TPrinterJobRecord& job) {
  // A raw job that streams to the spooler has no file. For the others a failed removal is ignored,
  // as the file may be gone already, and the record is removed in any case.
  if (!job.FileName.empty()) {
    std::error_code ignored;
    std::filesystem::remove(job.FileName, ignored);
  }
  RemoveJob(job.Guid);
}

// Ends a job without printing it: the spooler job cancelled, the bitmap document dropped (the
// plug-in's active printer made active again), the document file deleted, the record removed.
// Nothing is raised; a failure is logged under `operation`.
void DiscardJob(const TPrinterJobRecord& job, const char* operation) {
  try {
    if (job.PrinterType == PRINT_TYPE_RAW && job.RAWPrinter != 0) RawAbort(job.RAWPrinter);
    if (job.PrinterType == PRINT_TYPE_BITMAP && job.Printer) {
      TPlatformPrinter& printer = PlatformPrinter();
      // The platform printer is shared and its document may have ended already, so it is aborted
      // only while one is open.
      if (printer.Printing()) printer.Abort();
      // PrinterBeginDoc may have switched the platform printer to the job's own printer, which
      // must not stay selected for later work.
      const TPrinterRecord& glb = GlbActivePrinter();
      SelectPrinterByNameAndPort(glb.Name, glb.Driver, glb.Port);
    }
  } catch (...) {
    tolvik::LogException(std::string(operation) + ": ");
  }
  // Stands outside the try block, so record and file go even when the spooler or the printer
  // raised.
  RemoveJobAndFile(job);
}

// The file a job's document is kept in: the private folder, the GUID without braces and ext.
std::string JobFileName(const TGuid& guid, const std::string& ext) {
  // GuidToString gives 38 characters; 36 from position 1 leave out the brace at each end. The name
  // is built from the parsed bytes, so apart from the extension it holds just hex digits and
  // dashes.
  return JobFolder() + "/" + GuidToString(guid).substr(1, 36) + ext;
}

// Only records the refusal and does not raise; the caller still has to return false so that
// Dispatch sends the text.
void RefuseBound(const std::string& text) {
  tolvik::LogError(text);
  SetLastPrintError(ERROR_CODE_EXCEPTION, text);
}

std::string Bytes(std::uint64_t n) {
  return std::to_string(n);
}

// Whether the job may take size more bytes: its own bound and that of all open jobs together.
// Records the refusal.
bool WithinByteBounds(const TPrinterJobRecord& job, std::size_t size) {
  const std::string id = GuidToString(job.Guid);
  // The record's count does not include the new data yet. With a bound of 100 bytes and 90 taken,
  // 10 more make 100 and pass, while 11 make 101 and are refused.
  const std::uint64_t mine = job.Bytes + size;
  if (mine > job.Limits.JobBytes) {
    RefuseBound("Job " + id + " would hold " + Bytes(mine) + " bytes, more than the bound of " +
                Bytes(job.Limits.JobBytes) + " bytes per job (" + CFG_MAX_JOB_BYTES + ")");
    return false;
  }
  // Starts from the new bytes and adds the count of each open job on any channel, this one
  // included, so the new data is counted once.
  std::uint64_t all = size;
  for (const auto& other : JobList())
    all += other.Bytes;
  if (all > job.Limits.TotalBytes) {
    RefuseBound("Job " + id + " refused: the open jobs would hold " + Bytes(all) +
                " bytes together, more than the bound of " + Bytes(job.Limits.TotalBytes) +
                " bytes (" + CFG_MAX_TOTAL_BYTES + ")");
    return false;
  }
  return true;
}

// Changes the record in the list, because the one PrinterPrint holds is a copy and its count would
// be lost. An unknown GUID changes nothing.
void CountBytes(const TGuid& guid, std::size_t size) {
  for (auto& job : JobList())
    if (job.Guid == guid) job.Bytes += size;
}

// Decodes one image after reading its size from its header: an image beyond the bound of pixels
// is refused before any of it is decoded. Raises with a text that says what is wrong.
QImage DecodeBoundedImage(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels) {
  // Refused here because a size above the largest int cannot be trusted to fit the int-based
  // interfaces further on.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw tolvik::Exception("The image is too large to be read");
  // This does not copy: the byte array points at the caller's data, which has to stay valid until
  // the reader is finished. The decoded image holds its own pixels.
  QByteArray bytes =
      QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The bytes themselves decide the format, since there is no file name or declared type to go by.
  reader.setDecideFormatFromContent(true);
  if (!reader.canRead()) throw tolvik::Exception("Unsupported image format");
  // Taken from the header without decoding the pixels. A format that reports no size is refused
  // too, as its pixels could not be checked against the bound.
  const QSize dims = reader.size();
  if (!dims.isValid() || dims.isEmpty())
    throw tolvik::Exception("The image header is damaged: its size cannot be read (" +
                            reader.errorString().toStdString() + ")");
  // Both sides are widened before the multiplication: 50000 x 50000 is 2500000000, which would
  // overflow a 32-bit int. A product equal to the bound is accepted.
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(dims.width()) * static_cast<std::uint64_t>(dims.height());
  if (pixels > maxPixels)
    throw tolvik::Exception(tolvik::Format(
        "The image is %d x %d pixels, more than the bound of %llu pixels (%s)", dims.width(),
        dims.height(), static_cast<unsigned long long>(maxPixels), CFG_MAX_IMAGE_PIXELS));
  // Qt's own ceiling on one image's memory must not be below what the bound allows (4 bytes a
  // pixel); it is only ever raised here.
  const std::uint64_t megabytes = (pixels * 4 >> 20) + 1;
  // An image of 10000 x 8000 pixels needs 320000000 bytes, which shift down to 305 and become 306
  // with the rounding up. The limit is static in Qt, so raising it affects the whole process; the
  // cap keeps the value within an int.
  if (static_cast<std::uint64_t>(QImageReader::allocationLimit()) < megabytes)
    QImageReader::setAllocationLimit(static_cast<int>(std::min<std::uint64_t>(megabytes, 1 << 20)));
  QImage image;
  // A readable header does not mean that the pixel data is complete, so a failed read is still
  // reported with the reader's reason.
  if (!reader.read(&image) || image.isNull())
    throw tolvik::Exception("The image cannot be decoded: " + reader.errorString().toStdString());
  return image;
}

} // namespace

// Scales to the full page width first and, if that is too tall, to the full height, so the
// proportions stay and the result fits. On a page of 1000 x 1400, an image of 2000 x 1000 becomes
// 1000 x 500. One of 1000 x 2000 would be 2000 tall, so the scale becomes 0.7 and the result 700 x
// 1400. Small images are enlarged. The width and height must not be zero; DecodeBoundedImage
// refuses empty images before this is called.
std::pair<int, int> FitToPage(int w, int h, int pw, int ph) {
  double scale = static_cast<double>(pw) / w;
  int dw = pw;
  int dh = static_cast<int>(std::nearbyint(h * scale));
  if (dh > ph) {
    scale = static_cast<double>(ph) / h;
    dh = ph;
    dw = static_cast<int>(std::nearbyint(w * scale));
  }
  return {dw, dh};
}

// Accepts just the form with braces and dashes, 38 characters long, and raises for anything else,
// so callers never get a partly filled GUID.
TGuid ParseGuid(const std::string& text) {
  const tolvik::Exception invalid(tolvik::Format("'%s' is not a valid GUID value", text.c_str()));
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') throw invalid;
  TGuid guid{};
  std::size_t byte = 0;
  // Walks positions 1 to 36. The dashes stand at 9, 14, 19 and 24, and the other 32 characters are
  // read in pairs, which fills exactly 16 bytes. The pair "1B" gives 1 * 16 + 11 = 27.
  for (std::size_t i = 1; i < 37;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') throw invalid;
      ++i;
      continue;
    }
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) throw invalid;
    guid[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return guid;
}

// Writes the bytes in the order ParseGuid reads them, so a GUID survives the round trip;
// lower-case digits come back in upper case.
std::string GuidToString(const TGuid& g) {
  return tolvik::Format("{%.2X%.2X%.2X%.2X-%.2X%.2X-%.2X%.2X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X}",
                        g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11],
                        g[12], g[13], g[14], g[15]);
}

// FindJob answers with an empty record when nothing matches, and its callers use this test to
// recognise that.
bool IsNullGuid(const TGuid& guid) {
  for (std::uint8_t b : guid)
    if (b != 0) return false;
  return true;
}

// Does not look for duplicates: PrinterBeginDoc has to refuse a GUID in use before it gets here.
void AddJob(const TPrinterJobRecord& job) {
  JobList().push_back(job);
}

// A GUID that belongs to another manager or channel gives the same empty record as an unknown one,
// so a channel can neither use nor detect another's job. The search may stop at the first match
// because a GUID names one open job. The result is a copy; changing it does not change the list.
TPrinterJobRecord FindJob(const TGuid& guid, VC_HANDLE manager, std::int32_t handle) {
  for (const auto& job : JobList())
    if (job.Guid == guid)
      return job.ChannelMgr == manager && job.ConnHandle == handle ? job : TPrinterJobRecord{};
  return {};
}

// Goes by the GUID alone, so the caller must already have checked that the job is its own. An
// unknown GUID is no error.
void RemoveJob(const TGuid& guid) {
  auto& list = JobList();
  std::erase_if(list, [&](const TPrinterJobRecord& job) { return job.Guid == guid; });
}

// Checks come first, then the stream, document or file is opened, and the record is added last, so
// a begin that fails leaves no record behind. Failure is either false, with the reason in the last
// print error, or an exception that ProcessChannelData turns into the reply.
bool PrinterBeginDoc(VC_HANDLE manager, std::int32_t handle, const TGuid& guid,
                     const std::string& title, const std::string& printerName, std::int32_t type) {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterBeginDoc");
  // Comes before GlbActivePrinter() is read for the default printer name below.
  LoadGlbActivePrinter();
  Log(tolvik::Format("PrinterBeginDoc: PrinterName: %s, DocTitle %s", printerName.c_str(),
                     title.c_str()));
  if (type < PRINT_TYPE_RAW || type > PRINT_TYPE_DIRECT) return false;
  const std::string id = GuidToString(guid);
  // A GUID names one job: never a second one beside it, nor data added to another's job.
  for (const auto& open : JobList())
    if (open.Guid == guid)
      throw tolvik::Exception("DocID GUID " + id +
                              " is in use by an open job; a new job needs a "
                              "new GUID");
  TPrinterJobRecord job;
  job.Guid = guid;
  job.ChannelMgr = manager;
  job.ConnHandle = handle;
  job.PrinterType = type;
  job.DocName = title;
  // Read once and kept in the record, so the job's later data is judged by the limits in force
  // when it began.
  job.Limits = Cfg_GetPrintLimits();
  // Counts this channel's jobs alone. With a bound of 3, a channel that has 3 open jobs is refused
  // a fourth, while another channel can still begin one.
  std::uint64_t mine = 0;
  for (const auto& open : JobList())
    if (open.ChannelMgr == manager && open.ConnHandle == handle) ++mine;
  if (mine >= job.Limits.JobsPerChannel)
    throw tolvik::Exception(tolvik::Format(
        "Job %s refused: the channel has %llu open jobs, the bound of open jobs per channel (%s)",
        id.c_str(), static_cast<unsigned long long>(job.Limits.JobsPerChannel),
        CFG_MAX_JOBS_PER_CHANNEL));
  // A printer named in the request goes through NameOnToUnc. Without one, raw and bitmap jobs take
  // the name from the plug-in's active printer record, and file jobs take it from
  // GetActivePrinterName() just below.
  std::string name = printerName.empty() ? GlbActivePrinter().Name : NameOnToUnc(printerName);
  const bool fileJob = type != PRINT_TYPE_RAW && type != PRINT_TYPE_BITMAP;
  if (fileJob && printerName.empty()) name = GetActivePrinterName();
  // Checks the final name, after the defaults are filled in, so a request that names no printer is
  // checked as well.
  RequireRedirectedPrinter(name);
  // Kept for the end of the job: a raw or file job goes to this printer even if the active printer
  // changes in the meantime.
  job.PrinterName = name;

  switch (type) {
  case PRINT_TYPE_RAW: {
    Log(tolvik::Format("PrinterBeginDoc: PRINT_TYPE_RAW, PrinterName: %s, DocTitle %s",
                       name.c_str(), title.c_str()));
    if (OpenRawDocuments() >= job.Limits.StreamingJobs) {
      // Every stream holds one of the spooler's connections, which it shares with every program
      // of the machine; this job waits in the job folder instead and is sent whole at its end.
      if (!RawPrinterExists(name)) {
        // The job is not opened at the spooler until its end, so an unknown printer is reported
        // now, with the same error as a failed open.
        SetLastPrintError(ERROR_CODE_PRINTER_FAILURE, "OpenPrinter - Invalid rawPrinter handle");
        return false;
      }
      // The file name marks a raw job that waits in the job folder; a streamed one has a spooler
      // handle and no file name. Print, end and abort tell the two apart by this.
      job.FileName = JobFileName(guid, ".raw");
      platform::CreatePrivateFile(job.FileName);
      tolvik::LogMessage(tolvik::Format(
          "PrinterBeginDoc: %s: %llu raw jobs stream to the spooler already (%s); this one is "
          "kept in the job folder until its end",
          id.c_str(), static_cast<unsigned long long>(job.Limits.StreamingJobs),
          CFG_MAX_STREAMING_JOBS));
      AddJob(job);
      return true;
    }
    job.RAWPrinter = RawBeginDoc(name, title);
    if (job.RAWPrinter == 0) {
      tolvik::LogError("Solvanta.Channels.Print.WinExtended.RawBeginDoc: Invalid Printer Handle");
      SetLastPrintError(ERROR_CODE_PRINTER_FAILURE, "OpenPrinter - Invalid rawPrinter handle");
      return false;
    }
    Log(tolvik::Format("PrinterBeginDoc: PRINT_TYPE_RAW, guid: \"%s\", PrinterHandle: \"%d\" "
                       "successful",
                       id.c_str(), static_cast<int>(job.RAWPrinter)));
    // Added after the handle is known to be valid, so a streamed job in the list starts with a
    // working handle.
    AddJob(job);
    return true;
  }
  case PRINT_TYPE_BITMAP: {
    Log(tolvik::Format("PrinterBeginDoc: PRINT_TYPE_BITMAP, PrinterName: %s, DocTitle %s",
                       name.c_str(), title.c_str()));
    TPlatformPrinter& printer = PlatformPrinter();
    try {
      // Leaves the platform printer alone when it already stands on the wanted device.
      if (!printer.HasActivePrinter() || !SameTextAscii(printer.ActivePrinter().Device, name))
        ChangeActivePrinterByName(name);
      // An empty title leaves the printer's current title in place.
      if (!title.empty()) printer.Title = title;
      // The pages are painted into a PDF file in the job folder, whose name is also kept in the
      // record so that removing the job deletes it.
      job.FileName = JobFileName(guid, ".bitmap.pdf");
      printer.BeginDoc(job.FileName);
      // Marks the job as the owner of a document on the shared printer; print, end and abort
      // refuse to touch that printer without it.
      job.Printer = true;
      AddJob(job);
      Log(tolvik::Format("PrinterBeginDoc: PRINT_TYPE_BITMAP, Printer.BeginDoc guid: \"%s\" "
                         "successful",
                         id.c_str()));
      return true;
    } catch (...) {
      tolvik::LogException("PrinterBeginDoc: PRINT_TYPE_BITMAP: ");
      // The printer is put back only when no document is open, because an open one may belong to
      // another job and must keep its printer. The exception then travels on and becomes the error
      // reply.
      if (!printer.Printing()) ChangeActivePrinterByName(GlbActivePrinter().Name);
      throw;
    }
  }
  case PRINT_TYPE_XPS:
  case PRINT_TYPE_PDF:
  case PRINT_TYPE_DIRECT: {
    const std::string ext = type == PRINT_TYPE_XPS   ? ".xps"
                            : type == PRINT_TYPE_PDF ? ".pdf"
                                                     : TitleExtension(title);
    // A direct job titled "label.txt" gets the GUID with ".txt", and one whose title has no dot
    // gets no extension.
    job.FileName = JobFileName(guid, ext);
    Log(tolvik::Format("PrinterBeginDoc: PRINT_TYPE: %d, guid: \"%s\", PrinterName: %s, "
                       "DocTitle: %s, FileName: %s",
                       type, id.c_str(), name.c_str(), title.c_str(), job.FileName.c_str()));
    // Made here and only here: a file that has the name already is never taken over.
    platform::CreatePrivateFile(job.FileName);
    AddJob(job);
    return true;
  }
  default:
    return false;
  }
}

// The job of the GUID; when there is none, the failure is logged under the operation's name and
// kept as the last print error.
static bool FindJobOrReport(VC_HANDLE manager, std::int32_t handle, const TGuid& guid,
                            const char* operation, TPrinterJobRecord& job) {
  // The caller's record is overwritten in either case and holds a job only when true is returned.
  // A job of another channel is reported as not found, too.
  job = FindJob(guid, manager, handle);
  if (!IsNullGuid(job.Guid)) return true;
  const std::string id = GuidToString(guid);
  tolvik::LogError(tolvik::Format("%s: Guid not found [%s]", operation, id.c_str()));
  SetLastPrintError(ERROR_CODE_DOCUMENT_NOT_FOUND,
                    tolvik::Format("DocID GUID not found %s", id.c_str()));
  return false;
}

// Passes one block to the place the record names: spooler stream, canvas or file. It does not
// count the bytes; PrinterPrint does so once this returns true.
static bool PrintJobData(const TPrinterJobRecord& job, const std::uint8_t* data, std::size_t size) {
  const std::string id = GuidToString(job.Guid);
  switch (job.PrinterType) {
  case PRINT_TYPE_RAW:
    Log(tolvik::Format("PrinterPrint: PRINT_TYPE_RAW, guid: \"%s\"", id.c_str()));
    // Has to be tested before the handle, since a raw job kept in the job folder has no spooler
    // handle and would otherwise be refused.
    if (!job.FileName.empty()) {
      AppendToFile(job.FileName, data, size);
      return true;
    }
    try {
      if (job.RAWPrinter == 0) {
        tolvik::LogError("PrinterPrint: jobItem.RAWPrinter handle = 0");
        SetLastPrintError(ERROR_CODE_PRINTER_FAILURE, "WritePrinter - Invalid rawPrinter handle");
        return false;
      }
      // Bytes the spooler did not take would make a silently damaged print-out.
      if (!RawWrite(job.RAWPrinter, data, size)) {
        // The CUPS reason is fetched here, directly after the failed write, before other work can
        // replace it.
        SetLastPrintError(ERROR_CODE_PRINTER_FAILURE,
                          tolvik::Format("WritePrinter - printer %s did not take the data: %s",
                                         job.PrinterName.c_str(), CupsReason().c_str()));
        tolvik::LogError("PrinterPrint: " + LastPrintErrorMessage());
        return false;
      }
      Log(tolvik::Format("PrinterPrint: PRINT_TYPE_RAW, guid: \"%s\", PrinterHandle: \"%d\" "
                         "successful",
                         id.c_str(), static_cast<int>(job.RAWPrinter)));
      return true;
    } catch (...) {
      tolvik::LogException("PrinterPrint: PRINT_TYPE_RAW: ");
      return false;
    }
  case PRINT_TYPE_BITMAP: {
    Log(tolvik::Format("PrinterPrint: PRINT_TYPE_BITMAP, guid: \"%s\"", id.c_str()));
    TPlatformPrinter& printer = PlatformPrinter();
    // The flag alone is not enough: the shared printer's document may have been ended or aborted
    // since this job began, and then there is no canvas to paint on.
    if (!job.Printer || !printer.Printing()) {
      tolvik::LogError("PrinterPrint: jobItem.Printer is invalid");
      SetLastPrintError(ERROR_CODE_PRINTER_FAILURE,
                        "PrinterPrint - Invalid jobItem.Printer handle");
      return false;
    }
    // Each block must be one complete image, unlike raw and file jobs, whose blocks are simply
    // joined. A bad image raises before anything is drawn.
    const QImage image = DecodeBoundedImage(data, size, job.Limits.ImagePixels);
    QPainter& canvas = printer.Canvas();
    canvas.setRenderHint(QPainter::SmoothPixmapTransform, true);
    canvas.setOpacity(1.0);
    // The image is fitted to the page and drawn from its top left corner, not centred.
    const auto [dw, dh] =
        FitToPage(image.width(), image.height(), printer.PageWidth(), printer.PageHeight());
    canvas.drawImage(QRect(0, 0, dw, dh), image, image.rect());
    Log(tolvik::Format("PrinterPrint: PRINT_TYPE_BITMAP  guid: \"%s\" successful", id.c_str()));
    return true;
  }
  default:
    Log(tolvik::Format("PrinterPrint: PRINT_TYPE: %d, guid: \"%s\", filename: \"%s\"",
                       job.PrinterType, id.c_str(), job.FileName.c_str()));
    // XPS, PDF and direct documents are collected in the order the blocks arrive; nothing goes to
    // a printer before PrinterEndDoc.
    AppendToFile(job.FileName, data, size);
    return true;
  }
}

bool PrinterPrint(VC_HANDLE manager, std::int32_t handle, const TGuid& guid,
                  const std::uint8_t* data, std::size_t size) {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterPrint");
  TPrinterJobRecord job;
  if (!FindJobOrReport(manager, handle, guid, "PrinterPrint", job)) return false;
  // Checked before the block goes anywhere, so a refused one leaves the stream, page or file as it
  // was and the job open.
  if (!WithinByteBounds(job, size)) return false;
  const bool printed = PrintJobData(job, data, size);
  // A block that failed or raised is not counted. For a bitmap job the count is of the encoded
  // image bytes received, not of the decoded pixels.
  if (printed) CountBytes(guid, size);
  return printed;
}

// Hands the document over and removes the job if that worked. On failure it leaves the record and
// the file in place and returns false with the last print error set.
bool PrinterEndDoc(VC_HANDLE manager, std::int32_t handle, const TGuid& guid) {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterEndDoc");
  const std::string id = GuidToString(guid);
  TPrinterJobRecord job;
  if (!FindJobOrReport(manager, handle, guid, "PrinterEndDoc", job)) return false;
  bool result = false;
  switch (job.PrinterType) {
  case PRINT_TYPE_RAW:
    Log(tolvik::Format("PrinterEndDoc: PRINT_TYPE_RAW, guid: \"%s\"", id.c_str()));
    try {
      if (job.FileName.empty() && job.RAWPrinter == 0) {
        tolvik::LogError("PrinterEndDoc: jobItem.RAWPrinter handle = 0");
        SetLastPrintError(ERROR_CODE_PRINTER_FAILURE, "PrinterEndDoc - Invalid rawPrinter handle");
        // Leaves the switch with the result still false, so the job is kept for the dispatcher to
        // drop.
        break;
      }
      // A job kept in the job folder goes to the spooler now, whole; a streamed one is ended.
      // Either way a spent handle or a refused file makes the dispatcher drop the job after the
      // reply.
      result = job.FileName.empty() ? RawEndDoc(job.RAWPrinter)
                                    : RawFilePrinter(job.FileName, job.PrinterName, job.DocName);
      if (!result) {
        // The spooler did not accept the job: reported, not called printed.
        SetLastPrintError(ERROR_CODE_PRINTER_FAILURE,
                          tolvik::Format("PrinterEndDoc - printer %s did not accept the job: %s",
                                         job.PrinterName.c_str(), CupsReason().c_str()));
        tolvik::LogError("PrinterEndDoc: " + LastPrintErrorMessage());
        break;
      }
      Log(tolvik::Format("PrinterEndDoc: PRINT_TYPE_RAW, guid: \"%s\" successful", id.c_str()));
    } catch (const std::exception& e) {
      tolvik::LogException("PrinterEndDoc: PRINT_TYPE_RAW: ");
      SetLastPrintError(ERROR_CODE_PRINTER_FAILURE, std::string("PrinterEndDoc - ") + e.what());
    }
    break;
  case PRINT_TYPE_BITMAP: {
    Log(tolvik::Format("PrinterEndDoc: PRINT_TYPE_BITMAP, guid: \"%s\"", id.c_str()));
    TPlatformPrinter& printer = PlatformPrinter();
    if (job.Printer) {
      try {
        if (printer.Printing()) printer.EndDoc();
        result = true;
      } catch (const std::exception& e) {
        // The document stays open until the dispatcher drops the job after the reply.
        SetLastPrintError(ERROR_CODE_PRINTER_FAILURE, std::string("PrinterEndDoc - ") + e.what());
        tolvik::LogError("PrinterEndDoc: PRINT_TYPE_BITMAP: " + std::string(e.what()));
      }
    } else {
      tolvik::LogError("PrinterEndDoc: jobItem.Printer is invalid");
      SetLastPrintError(ERROR_CODE_PRINTER_FAILURE,
                        "PrinterEndDoc - Invalid jobItem.Printer handle");
    }
    // A document still open keeps its printer active until it is ended or aborted.
    if (!printer.Printing()) {
      // Puts back the plug-in's own choice of printer, which the job's begin may have changed on
      // the shared platform printer.
      const TPrinterRecord& glb = GlbActivePrinter();
      SelectPrinterByNameAndPort(glb.Name, glb.Driver, glb.Port);
    }
    break;
  }
  case PRINT_TYPE_XPS:
  case PRINT_TYPE_PDF: {
    const bool xps = job.PrinterType == PRINT_TYPE_XPS;
    const char* kind = xps ? "PRINT_TYPE_XPS" : "PRINT_TYPE_PDF";
    Log(tolvik::Format("PrinterEndDoc: %s, guid: \"%s\", PrinterName: \"%s\", filename: \"%s\", ",
                       kind, id.c_str(), job.PrinterName.c_str(), job.FileName.c_str()));
    try {
      // One file printer handles both kinds; its own LastError() supplies the reason when it
      // returns false without raising.
      IFilePrinter& printer = GetXpsFilePrinter();
      result = xps ? printer.PrintXPSFile(job.PrinterName, job.FileName, job.DocName, true)
                   : printer.PrintPDFFile(job.PrinterName, job.FileName, job.DocName, true);
      if (!result) {
        SetLastPrintError(ERROR_CODE_PRINTER_FAILURE, tolvik::Format("PrinterEndDoc - %s: %s", kind,
                                                                     printer.LastError().c_str()));
        tolvik::LogError(LastPrintErrorMessage());
      }
    } catch (const std::exception& e) {
      tolvik::LogException(tolvik::Format("PrinterEndDoc: %s: %s", kind, e.what()));
      SetLastPrintError(ERROR_CODE_PRINTER_FAILURE,
                        tolvik::Format("PrinterEndDoc - %s: %s", kind, e.what()));
    }
    break;
  }
  case PRINT_TYPE_DIRECT:
    Log(tolvik::Format("PrinterEndDoc: PRINT_TYPE_DIRECT, guid: \"%s\", PrinterName: \"%s\", "
                       "filename: \"%s\", ",
                       id.c_str(), job.PrinterName.c_str(), job.FileName.c_str()));
    try {
      // A direct document is treated as a PDF only when the driver makes PDF files and the content
      // starts with the PDF mark. Otherwise it goes raw: a PDF for an ordinary printer is sent as
      // it is, and so is plain text for a PDF printer. The driver is asked first, so the file is
      // not opened for other printers.
      if (IsPdfPrinterDriver(job.PrinterName) && StartsWithPdfMagic(job.FileName)) {
        Log(tolvik::Format("PRINT_TYPE_DIRECT -> as PDF : %s, %s", job.FileName.c_str(),
                           job.PrinterName.c_str()));
        IFilePrinter& printer = GetXpsFilePrinter();
        result = printer.PrintPDFFile(job.PrinterName, job.FileName, job.DocName, true);
        // The component's reason goes with the error reply rather than an empty one.
        if (!result)
          SetLastPrintError(ERROR_CODE_PRINTER_FAILURE,
                            "PrinterEndDoc - PRINT_TYPE_DIRECT: " + printer.LastError());
      } else if (RawFilePrinter(job.FileName, job.PrinterName, job.DocName)) {
        result = true;
      } else {
        tolvik::LogError("PrinterEndDoc: RawFilePrinter result False");
        SetLastPrintError(ERROR_CODE_PRINTER_FAILURE,
                          "PrinterEndDoc - RawFilePrinter result False");
      }
    } catch (const std::exception& e) {
      tolvik::LogException(tolvik::Format("PrinterEndDoc: PRINT_TYPE_DIRECT: %s", e.what()));
      SetLastPrintError(ERROR_CODE_PRINTER_FAILURE, std::string("PrinterEndDoc - ") + e.what());
    }
    break;
  default:
    break;
  }
  // Printed: the document is gone from here, also where the printing left it (a direct document
  // sent raw), so that nothing of it can be printed again.
  if (result) RemoveJobAndFile(job);
  // After a false result the record is still in the list, which is what lets DropJob find and
  // discard it once the reply is written.
  return result;
}

// Stops a job at its sender's request. Unlike DiscardJob it reports failure, and it removes record
// and file only when the abort succeeded.
bool PrinterAbort(VC_HANDLE manager, std::int32_t handle, const TGuid& guid) {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterAbort");
  const std::string id = GuidToString(guid);
  TPrinterJobRecord job;
  if (!FindJobOrReport(manager, handle, guid, "PrinterAbort", job)) return false;
  bool result = false;
  switch (job.PrinterType) {
  case PRINT_TYPE_RAW:
    Log(tolvik::Format("PrinterAbort: PRINT_TYPE_RAW, guid: \"%s\"", id.c_str()));
    try {
      if (!job.FileName.empty()) {
        result = true; // nothing of it reached the spooler
      } else if (job.RAWPrinter != 0) {
        // The handle is still in the copied record for the log line below, and the record itself
        // is removed at the end.
        RawAbort(job.RAWPrinter);
        Log(tolvik::Format("PrinterAbort: PRINT_TYPE_RAW, guid: \"%s\", PrinterHandle: \"%d\" "
                           "successful",
                           id.c_str(), static_cast<int>(job.RAWPrinter)));
        result = true;
      } else {
        tolvik::LogError("PrinterAbort: jobItem.RAWPrinter handle = 0");
        SetLastPrintError(ERROR_CODE_PRINTER_FAILURE, "PrinterAbort - Invalid rawPrinter handle");
      }
    } catch (...) {
      tolvik::LogException("PrinterAbort: PRINT_TYPE_RAW: ");
    }
    break;
  case PRINT_TYPE_BITMAP: {
    TPlatformPrinter& printer = PlatformPrinter();
    if (job.Printer) {
      // A document that is no longer open needs no abort, and the job still counts as aborted.
      if (printer.Printing()) printer.Abort();
      Log(tolvik::Format("PrinterAbort: PRINT_TYPE_BITMAP  guid: \"%s\" successful", id.c_str()));
      result = true;
    } else {
      tolvik::LogError("PrinterAbort: jobItem.Printer is invalid");
      SetLastPrintError(ERROR_CODE_PRINTER_FAILURE,
                        "PrinterAbort - Invalid jobItem.Printer handle");
    }
    const TPrinterRecord& glb = GlbActivePrinter();
    SelectPrinterByNameAndPort(glb.Name, glb.Driver, glb.Port);
    break;
  }
  default: {
    Log(tolvik::Format("PrinterAbort: PRINT_TYPE: %d, guid: \"%s\", FileName: \"%s\"",
                       job.PrinterType, id.c_str(), job.FileName.c_str()));
    // Such a document exists only as a file in the job folder, so removing it below is the whole
    // abort.
    result = true;
    break;
  }
  }
  if (result) RemoveJobAndFile(job);
  return result;
}

void DropJob(VC_HANDLE manager, std::int32_t handle, const TGuid& guid) {
  // Looks the job up without reporting: one that is already gone is normal here, and the last
  // print error has been cleared by the time ProcessChannelData calls this.
  const TPrinterJobRecord job = FindJob(guid, manager, handle);
  if (!IsNullGuid(job.Guid)) DiscardJob(job, "DropJob");
}

namespace {

// Drops every job that `matches` selects, each on its own.
template <typename P> void DiscardJobsWhere(P matches, const char* operation) {
  // Copies are collected first because DiscardJob erases from the list, which would invalidate a
  // loop running over it.
  std::vector<TPrinterJobRecord> chosen;
  for (const auto& job : JobList())
    if (matches(job)) chosen.push_back(job);
  for (const auto& job : chosen)
    DiscardJob(job, operation);
}

} // namespace

void PrinterAbortAllByHandle(VC_HANDLE manager, std::int32_t handle) {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterAbortAllByHandle");
  // Takes the plug-in lock itself, as do the other two abort-all functions; begin, print, end and
  // abort leave that to their caller.
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  if (JobList().empty()) {
    TPlatformPrinter& printer = PlatformPrinter();
    // With no job in the list, a document still open on the shared printer has no record that
    // could end it, so it is aborted here.
    if (printer.Printing()) printer.Abort();
    return;
  }
  DiscardJobsWhere(
      [&](const TPrinterJobRecord& job) {
        // Both values have to match, the same pair FindJob tests, so jobs on the manager's other
        // channels go on.
        return job.ChannelMgr == manager && job.ConnHandle == handle;
      },
      "PrinterAbortAllByHandle");
}

void PrinterAbortAllByManager(VC_HANDLE manager) {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterAbortAllByManager");
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  // Takes the jobs of every channel of this manager, whatever their handle.
  DiscardJobsWhere([&](const TPrinterJobRecord& job) { return job.ChannelMgr == manager; },
                   "PrinterAbortAllByManager");
}

void PrinterAbortAll() {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterAbortAll");
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  // Jobs go first, because discarding them still uses the spooler handles, the platform printer
  // and the files. The file printer is released next, and the folder goes last, when no record
  // points into it any more.
  DiscardJobsWhere([](const TPrinterJobRecord&) { return true; }, "PrinterAbortAll");
  ReleaseXpsFilePrinter();
  RemoveJobFolder();
}

} // namespace solvanta::print
