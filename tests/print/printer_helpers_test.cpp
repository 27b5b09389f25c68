// Printer helpers and the platform printer object against the private CUPS: queues and names,
// drivers, papers and resolutions of the sample driver, raw documents delivered to the capture
// server, and the default printer rules.
#include "print/cups/platform_printer.h"
#include "print/cups/printer_helpers.h"
#include "print_test_support.h"
#include "runtime/exceptions.h"

#include <cups/cups.h>

#include <algorithm>
#include <filesystem>

using namespace solvanta::print;

namespace {

// Runs against the main private server, with the queues LaserJet, PdfQueue (the default),
// RawCapture and Remote. Remote forwards to the queue Shared on the second server, so it is listed
// under a network title.
class PrinterHelpers : public ::testing::Test {
protected:
  void SetUp() override {
    print_test::UseCupsServer("CUPS_MAIN");
    remoteTitle = "\\\\" + print_test::CupsEnv().at("CUPS_NODEFAULT") + "\\Shared";
  }
  int IndexOf(TPlatformPrinter& printer, const std::string& title) {
    for (int i = 0; i < printer.Count(); ++i)
      if (printer.Printer(i).Title == title) return i;
    return -1;
  }
  std::string remoteTitle;
};

// Turns a thrown std::exception into its text for comparison. An empty result stands for a normal
// return; exceptions of other types pass through.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Whether the server knows a job of the queue, newer than the job afterId, with this title.
// Other tests print on the same queues meanwhile, so the newest job need not be this test's.
bool HasJobTitled(const std::string& queue, int afterId, const std::string& title) {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  bool found = false;
  for (int i = 0; i < n; ++i)
    if (jobs[i].id > afterId && jobs[i].title == title) found = true;
  cupsFreeJobs(n, jobs);
  return found;
}

// CUPS gives later jobs higher ids, so the highest is the latest; 0 means no job was found.
// Callers rely on nothing else printing to the queue in between.
int NewestJob(const std::string& queue) {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  int newest = 0;
  for (int i = 0; i < n; ++i)
    newest = std::max(newest, jobs[i].id);
  cupsFreeJobs(n, jobs);
  return newest;
}

// What a CUPS queue's state says beside its name in the setup window.
TEST(PrinterState, TextOfTheQueueState) {
  const struct {
    const char* State;
    const char* Reasons;
    const char* Accepting;
    const char* Text;
  } cases[] = {
      {"3", "none", "true", "idle"},
      {"4", "none", "true", "printing"},
      {"5", "paused", "true", "paused"},
      {"5", "media-empty-error,paused", "true", "paused"},
      {"5", "unpaused-by-name", "true", "stopped"}, // only the whole keyword counts
      {"5", "", "true", "stopped"},
      {"3", "none", "false", "idle, not accepting jobs"},
      {"", "", "false", ""},
      {"9", "", "true", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(solvanta::print::PrinterStateText(c.State, c.Reasons, c.Accepting), c.Text)
        << c.State << " " << c.Reasons << " " << c.Accepting;
}

} // namespace

TEST_F(PrinterHelpers, QueuesTitlesAndDrivers) {
  const auto queues = EnumerateCupsQueues();
  std::vector<std::string> titles;
  for (const auto& q : queues)
    titles.push_back(q.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"LaserJet", "PdfQueue", "RawCapture", remoteTitle}));
  EXPECT_EQ(std::count_if(queues.begin(), queues.end(), [](auto& q) { return q.IsDefault; }), 1);

  // The UNC title, the same title after a round trip through the " on " form, and the bare queue
  // name lead to one queue. An unknown name gives an empty string here, while GetDriverOfPrinter
  // throws.
  EXPECT_EQ(CupsQueueOf(remoteTitle), "Remote");
  EXPECT_EQ(CupsQueueOf(NameOnToUnc(UncToNameOn(remoteTitle))), "Remote");
  EXPECT_EQ(CupsQueueOf("Remote"), "Remote");
  EXPECT_EQ(CupsQueueOf("NoSuchPrinter"), "");

  EXPECT_EQ(GetDriverOfPrinter("LaserJet"), "HP LaserJet Series PCL 4/5");
  EXPECT_EQ(GetDriverOfPrinter(""), GetDriverOfPrinter("PdfQueue")); // the default printer
  EXPECT_EQ(ErrorOf([] { GetDriverOfPrinter("NoSuchPrinter"); }), "The printer name is invalid.");
}

TEST_F(PrinterHelpers, PlatformListAndActivePrinter) {
  TPlatformPrinter printer;
  ASSERT_EQ(printer.Count(), 4);
  for (const auto& entry : printer.Printers()) {
    EXPECT_EQ(entry.Title, entry.Device);
    EXPECT_TRUE(entry.Driver.empty() && entry.Port.empty()) << entry.Title;
  }
  EXPECT_EQ(printer.ActivePrinter().Title, "PdfQueue");

  const int laser = IndexOf(printer, "LaserJet");
  printer.SetActivePrinter(laser);
  EXPECT_EQ(printer.ActivePrinter().Title, "LaserJet");
  EXPECT_EQ(printer.ActivePrinter().DPIs, (std::vector<TDPI>{{150, 150}, {300, 300}, {600, 600}}));
  EXPECT_EQ(printer.ActivePrinter().CurrentDPI(), (TDPI{300, 300}));

  // Letter at 300 dpi is 2550 x 3300 device pixels less the margins; at 600 dpi twice that.
  const int w300 = printer.PageWidth();
  const int h300 = printer.PageHeight();
  EXPECT_GT(w300, 2000);
  EXPECT_LE(w300, 2550);
  EXPECT_GT(h300, w300);
  printer.ActivePrinter().SelectDPI(600, 600);
  // Four pixels of slack allow for rounding at the two resolutions.
  EXPECT_NEAR(printer.PageWidth(), 2 * w300, 4);
  printer.Orientation = 1;
  EXPECT_GT(printer.PageWidth(), printer.PageHeight());

  printer.Refresh();
  EXPECT_EQ(printer.ActivePrinter().Title, "PdfQueue"); // back to the default printer
}

TEST_F(PrinterHelpers, PapersOfTheSampleDriver) {
  TPlatformPrinter printer;
  const int laser = IndexOf(printer, "LaserJet");
  TPaperList papers;
  GetAvailablePaperNames(printer, laser, papers);
  ASSERT_EQ(papers.size(), 13u);
  EXPECT_EQ(papers.front(), (std::pair<std::string, std::int32_t>{"US Letter", 1}));
  EXPECT_NE(std::find(papers.begin(), papers.end(), std::pair<std::string, std::int32_t>{"A4", 9}),
            papers.end());
  // 1 is the number listed with US Letter above, 9 the one listed with A4. An index one past the
  // last printer gives 0 instead of an exception.
  EXPECT_EQ(GetPrinterPageSize(printer, laser), 1);
  EXPECT_EQ(GetPrinterPageSize(printer, printer.Count()), 0);

  printer.SetActivePrinter(laser);
  EXPECT_EQ(GetActivePrinterPageSize(printer), 1);
  SetActivePrinterPageSize(printer, 9);
  EXPECT_EQ(GetActivePrinterPageSize(printer), 9);
  EXPECT_EQ(GetPrinterPageSize(printer, IndexOf(printer, "PdfQueue")), 9); // CUPS-PDF: A4
}

TEST_F(PrinterHelpers, RawDocumentReachesThePrinter) {
  const std::string marker = "raw-doc-" + std::to_string(getpid());
  const int before = NewestJob("RawCapture");
  const TRawHandle handle = RawBeginDoc("RawCapture", "");
  ASSERT_NE(handle, 0u);
  // An empty document name is numbered; this is the process's first.
  EXPECT_TRUE(HasJobTitled("RawCapture", before, "Solvanta_RawDocument_1"));
  EXPECT_TRUE(RawWrite(handle,
                       "\x1B"
                       "E",
                       2));
  EXPECT_TRUE(RawWrite(handle, marker.data(), marker.size()));
  EXPECT_TRUE(RawEndDoc(handle));
  EXPECT_EQ(OpenRawDocuments(), 0u);
  EXPECT_EQ(print_test::CapturedWith(marker), "\x1B"
                                              "E" +
                                                  marker);

  const TRawHandle second = RawBeginDoc("RawCapture", "");
  EXPECT_TRUE(HasJobTitled("RawCapture", before, "Solvanta_RawDocument_2"));
  EXPECT_TRUE(RawAbort(second));
  EXPECT_EQ(OpenRawDocuments(), 0u);
  EXPECT_FALSE(RawWrite(second, "x", 1)); // released with the abort
  EXPECT_FALSE(RawEndDoc(second));

  EXPECT_EQ(RawBeginDoc("", "doc"), 0u);
  EXPECT_FALSE(RawWrite(0, "x", 1));
  EXPECT_EQ(ErrorOf([] { RawBeginDoc("NoSuchPrinter", "doc"); }), "The Printer could not opened.");
}

TEST_F(PrinterHelpers, RawFileReachesThePrinterByItsUncName) {
  const std::string marker = "raw-file-" + std::to_string(getpid());
  const std::string file = std::filesystem::temp_directory_path() / (marker + ".prn");
  print_test::WriteFile(file, marker);
  // The network printer forwards to the other server's queue, which prints to the capture server.
  EXPECT_TRUE(RawFilePrinter(file, remoteTitle, ""));
  EXPECT_EQ(print_test::CapturedWith(marker), marker);
  EXPECT_TRUE(std::filesystem::exists(file)); // left as it was
  EXPECT_FALSE(RawFilePrinter(file + ".missing", "RawCapture", ""));
  EXPECT_FALSE(RawFilePrinter(file, "", ""));
  EXPECT_EQ(ErrorOf([&] { RawFilePrinter(file, "NoSuchPrinter", ""); }),
            "The Printer could not opened.");
  std::filesystem::remove(file);
}

TEST_F(PrinterHelpers, NoDefaultPrinter) {
  // Replaces the server chosen in SetUp, and has to come before the printer object is built.
  // Shared is a local queue there, so its title carries no server name.
  print_test::UseCupsServer("CUPS_NODEFAULT");
  TPlatformPrinter printer;
  EXPECT_EQ(printer.Count(), 1);
  EXPECT_FALSE(printer.HasActivePrinter());
  EXPECT_EQ(ErrorOf([&] { printer.ActivePrinter(); }), kNoDefaultPrinter);
  printer.SetActivePrinter(0);
  EXPECT_EQ(printer.ActivePrinter().Title, "Shared");
}

TEST_F(PrinterHelpers, ActivePrinterCannotChangeWhilePrinting) {
  TPlatformPrinter printer;
  printer.SetActivePrinter(IndexOf(printer, "RawCapture"));
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("solvanta-print-page-" + std::to_string(getpid()) + ".pdf"))
                               .string();
  // The document's file is made new: a name that is taken refuses the document.
  print_test::WriteFile(file, "taken");
  EXPECT_NE(ErrorOf([&] { printer.BeginDoc(file); }).find("Printer is not ready"),
            std::string::npos);
  // The refused BeginDoc must leave the printer idle, or the retry with the same name below would
  // fail with kPrintingInProgress.
  EXPECT_FALSE(printer.Printing());
  std::filesystem::remove(file);
  printer.BeginDoc(file);
  EXPECT_TRUE(printer.Printing());
  EXPECT_EQ(ErrorOf([&] { printer.SetActivePrinter(0); }), kPrintingInProgress);
  // A different file name is used so that the refusal comes from the open document and not from a
  // taken name.
  EXPECT_EQ(ErrorOf([&] { printer.BeginDoc(file + "2"); }), kPrintingInProgress);
  // Aborting drops the document's file.
  printer.Abort();
  EXPECT_FALSE(printer.Printing());
  EXPECT_FALSE(std::filesystem::exists(file));
  printer.SetActivePrinter(0);
}
