// The Windows back-end against the private CUPS (scripts/cups-test-server.sh) through wine's
// spooler: the wrapper with_private_cups.sh points CUPS_SERVER at the main server and names the
// capture folder, where each connection to the capture printer lands as <n>.bin.
#include "print/job_folder.h"
#include "print/print_backend.h"
#include "print/win32/image_decode.h"
#include "print/win32/printer_object.h"
#include "print/win32/spooler.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace solvanta::print;

namespace {

// Drives the Windows print back-end against real queues and checks both what the spooler reports
// and which bytes reach a printer. The fixture builds a new back-end for each test and skips the
// test when the capture folder is not set; the image header test does without the fixture. Tests
// that print send a job, then poll the capture folder until a file with their marker, or a file
// that was not there before, turns up. The markers carry process id and tick count, so captures of
// other runs do not match. PNG, BMP and JPEG input is put together in memory.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the Windows
// runtime from turning CR LF into LF, which would spoil the byte comparisons.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Passing an error code makes a folder that cannot be opened look empty instead of throwing, so
// the polling loops below simply try again.
std::set<fs::path> CaptureFiles() {
  std::set<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(Env("SOLVANTA_TEST_CAPTURE_DIR"), error))
    if (entry.path().extension() == ".bin") files.insert(entry.path());
  return files;
}

// The capture holding marker, waiting for CUPS to deliver it.
std::string CapturedWith(const std::string& marker) {
  // Each pass reads the captures again from the start, since a file without the marker a moment
  // ago may have grown. After 60 seconds the result is empty, which the callers' comparisons
  // report as a failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const fs::path& file : CaptureFiles()) {
      const std::string bytes = ReadAll(file);
      if (bytes.find(marker) != std::string::npos) return bytes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

// A capture that was not there before, once the connection that writes it has ended (the size
// stays put for a second).
std::string NewCapture(const std::set<fs::path>& before) {
  // The caller has to take the before set ahead of sending its job, or the new file would count as
  // an old one. This serves jobs whose output holds no text to search for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const fs::path& file : CaptureFiles()) {
      if (before.count(file)) continue;
      std::error_code error;
      const auto size = fs::file_size(file, error);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // The error of the first size query is tested first, because file_size returns its largest
      // value on failure and that would pass size > 0. An empty file is passed over and looked at
      // again in the next round.
      if (!error && size > 0 && fs::file_size(file, error) == size) return ReadAll(file);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

// --- a PNG made here: stored deflate blocks, so no compressor is needed ------------------------

std::uint32_t Crc32(const std::string& bytes) {
  // The CRC-32 that PNG asks for, worked out bit by bit without a table: it starts with all bits
  // set and is inverted at the end.
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial is
    // mixed in just when the bit shifted out was 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its numbers with the highest byte first: a width of 64 becomes 00 00 00 40.
void PutBe32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The length counts the data alone, while the CRC covers type and data together. Four characters
// are read from type, so it must not be shorter.
void Chunk(std::string& png, const char* type, const std::string& data) {
  PutBe32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  png += body;
  PutBe32(png, Crc32(body));
}

// An RGB image of w x h with a colour gradient; declaredW/H go into the header when non-zero.
std::string MakePng(std::uint32_t w, std::uint32_t h, std::uint32_t declaredW = 0,
                    std::uint32_t declaredH = 0) {
  std::string raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    raw += '\0'; // no filter
    for (std::uint32_t x = 0; x < w; ++x) {
      // Scales the column to 0..255: with w = 100 the last column gives 99 * 255 / 99 = 255. The
      // max keeps an image one pixel wide from dividing by zero.
      raw += static_cast<char>(x * 255 / std::max<std::uint32_t>(w - 1, 1));
      raw += static_cast<char>(y * 255 / std::max<std::uint32_t>(h - 1, 1));
      raw += static_cast<char>(0x40);
    }
  }
  // The zlib header: deflate with a 32 KB window. The two bytes read as one number, 0x7801 =
  // 30721, must be a multiple of 31, and 31 * 991 is.
  std::string z = "\x78\x01";
  // A stored block has a 16-bit length, so longer data is split at 65535 bytes. The test for at ==
  // 0 lets empty data still produce one final block. An image of 100 x 100 has 100 * (1 + 300) =
  // 30100 bytes and fits in one.
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    const bool last = at + n >= raw.size();
    // Bit 0 marks the final block and the zero bits above it the stored type. The length follows
    // with its low byte first, then its complement, which a decoder checks against it.
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xff);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xff);
    z += static_cast<char>((~n >> 8) & 0xff);
    z.append(raw, at, n);
    at += n;
    if (last) break;
  }
  // Adler-32 over the uncompressed bytes, filter bytes included. It closes the zlib stream with
  // the highest byte first, unlike the block lengths.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  PutBe32(z, (b << 16) | a);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  // Just the header takes the declared size; the pixel data keeps w x h. A file of a few bytes can
  // so claim 50000 x 50000 pixels.
  PutBe32(ihdr, declaredW != 0 ? declaredW : w);
  PutBe32(ihdr, declaredH != 0 ? declaredH : h);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", "");
  return png;
}

class SpoolerBackend : public ::testing::Test {
protected:
  // A skip in SetUp keeps the test body from running, so no test meets the Backend pointer while
  // it is still null.
  void SetUp() override {
    if (Env("SOLVANTA_TEST_CAPTURE_DIR").empty())
      GTEST_SKIP() << "run through tests/print/win32/with_private_cups.sh";
    Backend = NewSystemPrintBackend();
  }
  std::unique_ptr<IPrintBackend> Backend;
};

// --- printers ---------------------------------------------------------------------------------

TEST_F(SpoolerBackend, ListsTheQueuesOfTheServerWithTheDefaultPrinterActive) {
  // The names come straight from the spooler and serve as the reference for the printer object,
  // which must hold as many entries. Queues beyond the four named here are allowed.
  const std::vector<std::string> names = win32::EnumeratePrinterNames();
  for (const char* queue : {"LaserJet", "PdfQueue", "RawCapture", "Remote"})
    EXPECT_NE(std::find(names.begin(), names.end(), queue), names.end()) << queue;
  IPrinterObject& printers = Backend->PrinterObject();
  printers.Refresh();
  ASSERT_EQ(printers.Count(), static_cast<int>(names.size()));
  for (const auto& entry : printers.Printers()) {
    // As the spooler's short enumeration gives them: the name twice, no driver, no port.
    EXPECT_EQ(entry.Title, entry.Device);
    EXPECT_TRUE(entry.Driver.empty() && entry.Port.empty()) << entry.Title;
  }
  EXPECT_EQ(win32::DefaultPrinterName(), "PdfQueue");
  EXPECT_EQ(printers.ActivePrinter().Title, "PdfQueue");
}

TEST_F(SpoolerBackend, ReadsPapersResolutionsAndDriverOfAPrinterWithADriver) {
  const TPaperList papers = win32::PrinterPapers("LaserJet");
  ASSERT_FALSE(papers.empty());
  // Finds a paper by its driver code, the second member of each pair; the end iterator means the
  // driver does not offer it.
  const auto code = [&](std::int32_t c) {
    return std::find_if(papers.begin(), papers.end(), [&](auto& p) { return p.second == c; });
  };
  ASSERT_NE(code(9), papers.end()) << "A4";
  ASSERT_NE(code(1), papers.end()) << "Letter";
  EXPECT_FALSE(code(9)->first.empty());
  // DC_PAPERSIZE in the same order, in tenths of a millimetre.
  const std::vector<POINT> sizes = win32::PrinterPaperSizes("LaserJet");
  ASSERT_EQ(sizes.size(), papers.size());
  // Names and sizes are parallel lists, so the position of A4 in one is its index in the other;
  // the size check above has to come first. A4 is 210 x 297 mm, hence 2100 and 2970, with 0.2 mm
  // of tolerance.
  const auto a4 = static_cast<std::size_t>(code(9) - papers.begin());
  EXPECT_NEAR(sizes[a4].x, 2100, 2);
  EXPECT_NEAR(sizes[a4].y, 2970, 2);

  const std::vector<TDPI> dpis = win32::PrinterResolutions("LaserJet");
  ASSERT_FALSE(dpis.empty());
  for (const TDPI& dpi : dpis) EXPECT_GT(dpi.x, 0);

  IPrinterObject& printers = Backend->PrinterObject();
  printers.Refresh();
  for (int i = 0; i < printers.Count(); ++i) {
    if (printers.Printer(i).Title != "LaserJet") continue;
    // The printer object must report the same resolutions and papers as the direct queries above.
    EXPECT_EQ(printers.Printer(i).DPIs, dpis);
    EXPECT_GE(printers.Printer(i).DPIIndex, 0);
    EXPECT_EQ(printers.PaperList(i), papers);
    EXPECT_GT(printers.DefaultPaperCode(i), 0);
  }
  EXPECT_NE(Backend->DriverOf("LaserJet"), "");
  const win32::TPrinterFacts facts = win32::PrinterFacts("LaserJet");
  // The list entry of a printer has an empty port, so the port must come from this separate query.
  EXPECT_FALSE(facts.Port.empty());
}

TEST_F(SpoolerBackend, DeviceModeCarriesTheDocumentSettings) {
  win32::TDocumentSettings settings;
  settings.PaperCode = 9;
  settings.Copies = 3;
  // Orientation 1 means landscape here, while DMORIENT_LANDSCAPE is 2: the value has to be
  // translated, not copied.
  settings.Orientation = 1;
  const auto mode = win32::DeviceModeWith("LaserJet", settings);
  const DEVMODEW* dm = win32::AsDeviceMode(mode);
  EXPECT_EQ(dm->dmPaperSize, 9);
  EXPECT_EQ(dm->dmCopies, 3);
  EXPECT_EQ(dm->dmOrientation, DMORIENT_LANDSCAPE);
}

TEST_F(SpoolerBackend, APrinterThatDoesNotExistFailsWithTheBackendsError) {
  const std::string missing = "No Such Printer 4711";
  // Runs a call that must throw and compares the message word for word, so a new wording in the
  // back-end has to be repeated here. ADD_FAILURE records the failure without throwing, so the
  // catch does not see it.
  const auto raisesCouldNotOpen = [&](auto call, const char* what) {
    try {
      call();
      ADD_FAILURE() << what << " did not raise";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "The Printer could not opened.") << what;
    }
  };
  raisesCouldNotOpen([&] { Backend->DriverOf(missing); }, "DriverOf");
  raisesCouldNotOpen([&] { Backend->RawPrinterExists(missing); }, "RawPrinterExists");
  raisesCouldNotOpen([&] { Backend->BeginRawJob(missing, "t"); }, "BeginRawJob");
  std::string reason;
  raisesCouldNotOpen([&] { Backend->PrintRawFile(__FILE__, missing, "t", reason); },
                     "PrintRawFile");
  // An empty name is no printer at all: no raise, nothing begun.
  EXPECT_FALSE(Backend->RawPrinterExists(""));
  EXPECT_EQ(Backend->BeginRawJob("", "t"), nullptr);
  EXPECT_TRUE(Backend->RawPrinterExists("RawCapture"));
  EXPECT_EQ(Backend->PrinterObject().PaperList(-1).empty(), false) << "default printer's papers";
}

// --- raw jobs ---------------------------------------------------------------------------------

TEST_F(SpoolerBackend, ARawJobOfSomeMegabytesArrivesByteForByte) {
  std::string data = "SOLVANTA-RAW-" + std::to_string(::GetCurrentProcessId()) + "-" +
                     std::to_string(::GetTickCount64()) + "\n";
  const std::string marker = data;
  // The fixed seed gives the same filler in each run. The top byte is taken because the low bits
  // of such a generator repeat after short periods.
  std::uint32_t x = 12345;
  while (data.size() < 3 * 1024 * 1024 + 17) {
    x = x * 1103515245u + 12345u;
    data += static_cast<char>(x >> 24);
  }
  // The count is compared with its value before the job, not with 0, so a job open elsewhere does
  // not matter. It must rise at BeginRawJob and fall again once End has returned.
  const std::size_t openBefore = Backend->StreamingRawJobs();
  auto job = Backend->BeginRawJob("RawCapture", "raw few MiB");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(Backend->StreamingRawJobs(), openBefore + 1);
  // Pieces as the channel brings them, of uneven sizes.
  for (std::size_t at = 0; at < data.size();) {
    // Sizes run from 40000 to 47918 bytes: the first piece has 40000, the second 40000 + 40000 %
    // 7919 = 40405. The last one is whatever remains.
    const std::size_t n = std::min<std::size_t>(data.size() - at, 40000 + at % 7919);
    ASSERT_TRUE(job->Write(data.data() + at, n)) << job->Reason();
    at += n;
  }
  ASSERT_TRUE(job->End()) << job->Reason();
  EXPECT_EQ(Backend->StreamingRawJobs(), openBefore);
  const std::string captured = CapturedWith(marker);
  // A timeout gives an empty capture and stops the test here.
  ASSERT_EQ(captured.size(), data.size());
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings of 3 MB when they
  // differ.
  EXPECT_TRUE(captured == data) << "the bytes differ";
}

// Wine's AbortPrinter is a stub and its ClosePrinter ends (and so prints) a document still open;
// there an aborted raw job reaches the printer.
bool UnderWine() {
  // Wine's ntdll exports this function and the one of Windows does not. The module is loaded in
  // every process, so its handle needs no LoadLibrary.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_F(SpoolerBackend, ARawFileArrivesWhole) {
  const std::string marker =
      "SOLVANTA-RAWFILE-" + std::to_string(::GetCurrentProcessId()) + "-" +
      std::to_string(::GetTickCount64());
  const fs::path file = fs::temp_directory_path() / ("raw-file-" + marker + ".prn");
  std::string content = marker + "\n";
  // Adds 208890 bytes of numbered lines, so a lost or doubled piece shows in the comparison.
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
  // The temporary stream closes at the end of this statement, so the content is on disk before
  // PrintRawFile opens the file.
  std::ofstream(file, std::ios::binary) << content;
  std::string reason;
  ASSERT_TRUE(Backend->PrintRawFile(file.string(), "RawCapture", "raw file", reason)) << reason;
  EXPECT_EQ(CapturedWith(marker + "\n"), content);
  fs::remove(file);
  // With the file gone the call returns false and fills reason; a missing printer makes the same
  // call throw instead.
  EXPECT_FALSE(Backend->PrintRawFile(file.string(), "RawCapture", "gone", reason));
  EXPECT_NE(reason.find("Cannot read"), std::string::npos) << reason;
}

TEST_F(SpoolerBackend, AnAbortedRawJobNeverReachesThePrinter) {
  if (UnderWine()) GTEST_SKIP() << "wine's AbortPrinter is a stub: ClosePrinter prints the job";
  const std::string marker =
      "SOLVANTA-ABORTED-" + std::to_string(::GetCurrentProcessId()) + "-" +
      std::to_string(::GetTickCount64());
  auto aborted = Backend->BeginRawJob("RawCapture", "aborted");
  ASSERT_NE(aborted, nullptr);
  ASSERT_TRUE(aborted->Write(marker.data(), marker.size()));
  aborted->Abort();
  // A job printed after it, so that the aborted one would have arrived first.
  auto next = Backend->BeginRawJob("RawCapture", "after the aborted one");
  ASSERT_NE(next, nullptr);
  // The second job's text starts with the marker of the first, so one search string finds both and
  // the suffix tells them apart.
  const std::string after = marker + "-AFTER";
  ASSERT_TRUE(next->Write(after.data(), after.size()));
  ASSERT_TRUE(next->End()) << next->Reason();
  ASSERT_FALSE(CapturedWith(after).empty());
  for (const fs::path& f : CaptureFiles()) {
    const std::string bytes = ReadAll(f);
    // A capture with the marker but without the suffix can come from the aborted job alone; one
    // with both is the second job.
    EXPECT_FALSE(bytes.find(marker) != std::string::npos && bytes.find(after) == std::string::npos)
        << "the aborted job was printed";
  }
}

// A raw job is noted in the job folder while it is on the way; a later run cancels the jobs noted
// in a leftover folder and clears the notes, whatever else lies there.
TEST_F(SpoolerBackend, LeftoverRawJobsAreCancelledFromTheirNotes) {
  auto live = win32::TRawDocument::Begin("RawCapture", "left over",
                                         std::make_shared<win32::TRawDocumentCount>());
  ASSERT_NE(live, nullptr);
  // The note is named after the spooler's job number, so job 7 has 7.spooling, and its content is
  // the queue's name. Cancelling needs both to find the job.
  const fs::path note = fs::u8path(JobFolder()) / (std::to_string(live->JobId()) + ".spooling");
  ASSERT_TRUE(fs::exists(note)) << "the open job is not noted";
  EXPECT_EQ(ReadAll(note), "RawCapture");

  const fs::path leftover = fs::temp_directory_path() /
                            ("leftover-" + std::to_string(::GetCurrentProcessId()));
  // Clears what an earlier run with the same process id may have left, which would upset the
  // count.
  fs::remove_all(leftover);
  fs::create_directories(leftover);
  struct Case {
    std::string file;
    std::string content;
    bool cancelled; // counted as a cancelled job
    bool stays;     // still there afterwards
  };
  // The first row copies the note of the job opened above, so one real job is cancelled and the
  // expected count is 1. Notes that lead to no job are removed without being counted.
  const std::vector<Case> cases = {
      {note.filename().string(), "RawCapture", true, false},
      {"999999.spooling", "RawCapture", false, false},    // no such job
      {"12.spooling", "No Such Printer 4711", false, false}, // no such printer
      {"abc.spooling", "RawCapture", false, false},       // not a job number
      {"document.pdf", "%PDF-", false, true},             // not a note
  };
  for (const Case& c : cases) std::ofstream(leftover / c.file, std::ios::binary) << c.content;
  int expected = 0;
  for (const Case& c : cases) expected += c.cancelled ? 1 : 0;
  EXPECT_EQ(Backend->CancelLeftoverJobs(leftover.string()), expected);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(leftover / c.file), c.stays) << c.file;

  // CancelLeftoverJobs was given the copy in the leftover folder; the original note in the job
  // folder has to go with Abort.
  live->Abort();
  EXPECT_FALSE(fs::exists(note)) << "the note outlived its job";
  fs::remove_all(leftover);
}

// --- bitmap pages -----------------------------------------------------------------------------

TEST_F(SpoolerBackend, APngPageArrivesAtThePrinterOnlyWhenItEnds) {
  IPrinterObject& printers = Backend->PrinterObject();
  printers.Refresh();
  // Stays -1 when the queue is not listed, and the assertion stops the test before it is used as
  // an index.
  int laser = -1;
  for (int i = 0; i < printers.Count(); ++i)
    if (printers.Printer(i).Title == "LaserJet") laser = i;
  ASSERT_GE(laser, 0);
  printers.SetActivePrinter(laser);
  printers.Copies = 1;
  const fs::path document = fs::temp_directory_path() /
                            ("bitmap-" + std::to_string(::GetCurrentProcessId()) + ".bitmap.ps");
  // A file left from an earlier run would make the later checks that the document is gone fail or
  // mislead.
  fs::remove(document);

  // Aborted: the document file goes and the printer object is free again.
  {
    auto page = Backend->BeginBitmapPage("aborted page", document.string());
    EXPECT_TRUE(Backend->BitmapPrinting());
    // Even choosing the printer that is already active must throw while a page is open.
    EXPECT_THROW(printers.SetActivePrinter(laser), std::exception) << "Printing in progress";
    page->Abort();
    EXPECT_FALSE(Backend->BitmapPrinting());
    EXPECT_FALSE(fs::exists(document));
  }

  // Raster output holds no marker text, so the job is recognised by a file that is new since this
  // point. The aborted page lies before it.
  const std::set<fs::path> before = CaptureFiles();
  auto page = Backend->BeginBitmapPage("png page", document.string());
  const std::string png = MakePng(64, 48);
  // The last argument is the bound on pixels; 64 * 48 = 3072 stays far below it.
  page->DrawImage(reinterpret_cast<const std::uint8_t*>(png.data()), png.size(), 40000000);
  page->End();
  EXPECT_FALSE(Backend->BitmapPrinting());
  EXPECT_FALSE(fs::exists(document));
  const std::string printed = NewCapture(before);
  ASSERT_FALSE(printed.empty()) << "no job arrived at the printer";
  // The sample LaserJet driver's output: a PCL reset and raster data.
  EXPECT_EQ(printed.rfind("\x1b" "E", 0), 0u);
  EXPECT_NE(printed.find("\x1b*r"), std::string::npos) << "no raster graphics in the job";
}

// The page a bitmap document is drawn on is the active printer's with the document settings: the
// orientation turns it, the resolution chosen scales it, the paper sizes it.
TEST_F(SpoolerBackend, ABitmapPageHasTheOrientationResolutionAndPaperChosen) {
  // This object comes from a free function, not from the fixture, so settings made on it outlast
  // the test.
  win32::TWinPrinterObject& printers = win32::WinPrinterObject();
  printers.Refresh();
  int laser = -1;
  for (int i = 0; i < printers.Count(); ++i)
    if (printers.Printer(i).Title == "LaserJet") laser = i;
  ASSERT_GE(laser, 0);
  printers.SetActivePrinter(laser);
  const std::vector<TDPI> dpis = printers.Printer(laser).DPIs;
  ASSERT_FALSE(dpis.empty());
  // Resolutions are compared by x alone, which is also the value the width is scaled by further
  // down.
  const TDPI low = *std::min_element(dpis.begin(), dpis.end(),
                                     [](const TDPI& a, const TDPI& b) { return a.x < b.x; });
  const TDPI high = *std::max_element(dpis.begin(), dpis.end(),
                                      [](const TDPI& a, const TDPI& b) { return a.x < b.x; });
  // With a single resolution the scaling check would compare a page with itself.
  ASSERT_LT(low.x, high.x) << "the driver offers one resolution only";
  struct Case {
    const char* what;
    std::int32_t orientation;
    TDPI dpi;
    std::int32_t paper;
  };
  // Each row after the first changes one setting of the first, so a different page size has a
  // single cause.
  const std::vector<Case> cases = {
      {"A4 portrait, low", 0, low, 9},
      {"A4 landscape, low", 1, low, 9},
      {"A4 portrait, high", 0, high, 9},
      {"Letter portrait, low", 0, low, 1},
  };
  const fs::path document = fs::temp_directory_path() /
                            ("geometry-" + std::to_string(::GetCurrentProcessId()) + ".ps");
  std::map<std::string, std::pair<int, int>> pages;
  for (const Case& c : cases) {
    printers.Orientation = c.orientation;
    printers.Printer(laser).SelectDPI(c.dpi.x, c.dpi.y);
    printers.Printer(laser).PaperCode = c.paper;
    fs::remove(document);
    // The settings are made before BeginDoc and the page is measured while the document is open;
    // Abort then discards it, so nothing is printed.
    printers.BeginDoc(document.string());
    pages[c.what] = {printers.PageWidth(), printers.PageHeight()};
    printers.Abort();
    EXPECT_FALSE(fs::exists(document)) << c.what;
  }
  // Puts orientation and paper back to 0, so that later users of the shared object do not inherit
  // the last row.
  printers.Orientation = 0;
  printers.Printer(laser).PaperCode = 0;
  // The keys must repeat the texts of the table exactly: operator[] adds a page of 0 x 0 for a key
  // it does not know.
  const auto& portrait = pages["A4 portrait, low"];
  const auto& landscape = pages["A4 landscape, low"];
  // With 300 and 600 dpi, for example, this width must be twice the portrait one, give or take
  // 0.1.
  const auto& fine = pages["A4 portrait, high"];
  const auto& letter = pages["Letter portrait, low"];
  EXPECT_LT(portrait.first, portrait.second);
  EXPECT_GT(landscape.first, landscape.second);
  // Turning the page swaps its sides, with 5 percent of tolerance.
  EXPECT_NEAR(landscape.first, portrait.second, portrait.second / 20);
  // Pixels grow with the resolution.
  EXPECT_NEAR(static_cast<double>(fine.first) / portrait.first,
              static_cast<double>(high.x) / low.x, 0.05 * high.x / low.x);
  // Letter is wider and shorter than A4.
  EXPECT_GT(letter.first, portrait.first);
  EXPECT_LT(letter.second, portrait.second);
}

TEST_F(SpoolerBackend, ImagesBeyondTheBoundOrUnreadableAreRefusedBeforeDrawing) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* text;
  };
  // The first row has 2500000000 declared pixels over data for 4 x 4, so the refusal has to come
  // from the header. The second has 101 * 100 = 10100, just over its bound of 10000.
  const std::vector<Case> cases = {
      {"declared 50000 x 50000", MakePng(4, 4, 50000, 50000),
       "The image is 50000 x 50000 pixels, more than the bound of 40000000 pixels "
       "(MaxImagePixels)"},
      {"just above a small bound", MakePng(101, 100), "more than the bound of 10000 pixels"},
      {"not an image", std::string("%PDF-1.4 nothing to see"), "Unsupported image format"},
      {"zero width", [] {
         std::string png = MakePng(4, 4);
         // The width starts at byte 16 of a PNG: 8 bytes of signature, 4 of chunk length and 4 of
         // chunk type come before it.
         png.replace(16, 4, std::string(4, '\0'));
         return png;
       }(), "damaged"},
  };
  for (const Case& c : cases) {
    // The bound hangs on the row's text. Under another name the row would get 40000000, and its
    // 10100 pixels would be accepted.
    const std::uint64_t bound = std::string(c.what) == "just above a small bound" ? 10000 : 40000000;
    try {
      win32::DecodeBoundedImage(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                c.bytes.size(), bound);
      ADD_FAILURE() << c.what << ": decoded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.what << ": "
                                                                        << e.what();
    }
  }
  // 100 * 100 is exactly the bound of 10000, which must still be accepted: the limit is inclusive.
  const std::string ok = MakePng(100, 100);
  const auto image = win32::DecodeBoundedImage(reinterpret_cast<const std::uint8_t*>(ok.data()),
                                               ok.size(), 10000);
  ASSERT_EQ(image.Width, 100);
  ASSERT_EQ(image.Height, 100);
  // The gradient's last column is full red (BGRX: byte 2), its first has none.
  EXPECT_EQ(static_cast<unsigned>(image.Pixels[99 * 4 + 2]), 255u);
  EXPECT_EQ(static_cast<unsigned>(image.Pixels[0 * 4 + 2]), 0u);
}

// Feeds HeaderImageSize hand-made headers, mostly without pixel data, so the size must be found
// without decoding the image.
TEST(ImageHeader, ReadsTheSizeOfEachFormatFromItsHeader) {
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                       static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  // The file header takes 14 bytes and the info header's own size 4 more, which puts the width at
  // byte 18 and the height at 22.
  const std::string bmp = "BM" + std::string(12, '\0') + le32(40) + le32(640) + le32(480);
  // A negative height means the rows run from top to bottom. The size must come out as 480, not as
  // 4294966816, its value when read unsigned.
  const std::string bmpTopDown =
      "BM" + std::string(12, '\0') + le32(40) + le32(640) + le32(static_cast<std::uint32_t>(-480));
  // JPEG: SOI, an APP0 segment of 16 bytes, then SOF0 with height 0x0102, width 0x0304.
  const std::string jpeg = std::string("\xff\xd8\xff\xe0\x00\x10", 6) + std::string(14, 'j') +
                           std::string("\xff\xc0\x00\x11\x08\x01\x02\x03\x04", 9) +
                           std::string(9, '\0');
  // Progressive (SOF2) after a DHT segment, which is no frame.
  const std::string progressive = std::string("\xff\xd8\xff\xc4\x00\x04\x00\x00", 8) +
                                  std::string("\xff\xc2\x00\x11\x08\x00\x10\x00\x20", 9) +
                                  std::string(9, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    // Empty when no size can be read from the bytes.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  };
  // Sizes are width first, while a JPEG frame stores the height first: 0x0304 x 0x0102 is 772 x
  // 258. The PNG cut at 20 bytes ends right after the width, so its height is missing.
  const std::vector<Case> cases = {
      {"png", MakePng(7, 5), std::make_pair(7u, 5u)},
      {"bmp", bmp, std::make_pair(640u, 480u)},
      {"bmp top-down", bmpTopDown, std::make_pair(640u, 480u)},
      {"jpeg", jpeg, std::make_pair(0x0304u, 0x0102u)},
      {"jpeg progressive", progressive, std::make_pair(0x20u, 0x10u)},
      {"png cut short", MakePng(7, 5).substr(0, 20), std::nullopt},
      {"jpeg without frame", std::string("\xff\xd8\xff\xd9", 4), std::nullopt},
      {"gif", std::string("GIF89a\x10\x00\x10\x00", 10), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(win32::HeaderImageSize(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                     c.bytes.size()),
              c.size)
        << c.what;
}

// --- what is left to the file printer server --------------------------------------------------

TEST_F(SpoolerBackend, WithoutTheFilePrinterServerXpsAndPdfFailNamingIt) {
  IFilePrinter& files = Backend->FilePrinter();
  const fs::path pdf = fs::temp_directory_path() / "no-server.pdf";
  std::ofstream(pdf, std::ios::binary) << "%PDF-1.4\n%%EOF\n";
  // A missing server is reported by a false result and the text in LastError, not by an exception.
  EXPECT_FALSE(files.PrintPDFFile("PdfQueue", pdf.string(), "doc", true));
  // LastError answers for the calling thread: this one has just printed and gets its text, while
  // the new thread below gets an exception.
  EXPECT_NE(files.LastError().find("Solvanta.Channels.Print.XPSFilePrinter.dll"), std::string::npos)
      << files.LastError();
  EXPECT_FALSE(files.PrintXPSFile("PdfQueue", pdf.string(), "doc", true));
  EXPECT_NE(files.LastError().find("not registered"), std::string::npos) << files.LastError();
  // The file stays for the caller to remove.
  EXPECT_TRUE(fs::exists(pdf));
  fs::remove(pdf);
  // A thread that has not printed asks the server itself, as the plug-in's start does.
  std::thread probe([&] { EXPECT_THROW(files.LastError(), std::exception); });
  // Joined before files goes out of scope, as the thread uses it by reference; destroying a thread
  // that was not joined would end the process.
  probe.join();
}

} // namespace
