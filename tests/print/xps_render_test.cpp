// XPS documents rendered outside the plug-in's process: the renderer program on its own, and the
// file printer that runs it under memory and time limits and submits the PDF to the private CUPS.
// A document built to exhaust memory (a small PNG whose header declares 16000 × 16000 pixels) or
// time is refused with the bound it hit, and the host's memory stays where it was.
#include "platform/platform.h"
#include "platform/program_start.h"
#include "print/cups/file_printer.h"
#include "print/xps_render.h"
#include "print_test_support.h"
#include "xps_documents.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

using namespace solvanta::print;

namespace {

const std::string kRenderer = SOLVANTA_BIN_DIR_PATH PLATFORM_XPS_RENDER_PROGRAM;
constexpr std::uint32_t kBombSide = 16000;
constexpr std::int64_t kMiB = 1024 * 1024;

// Peak resident memory in bytes, of this process or of its ended children.
std::int64_t PeakMemory(int who) {
  struct rusage usage {};
  getrusage(who, &usage);
  return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

std::string PdfInfo(const std::string& file) {
  std::string text;
  FILE* pipe = popen(("pdfinfo '" + file + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    text.append(buffer, n);
  pclose(pipe);
  return text;
}

class XpsRendering : public ::testing::Test {
protected:
  void SetUp() override {
    print_test::UseCupsServer("CUPS_MAIN");
    FDir = std::filesystem::temp_directory_path() /
           ("solvanta-xps-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(FDir);
    std::filesystem::create_directories(FDir);
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (FDir / name).string();
    print_test::WriteFile(path, bytes);
    return path;
  }
  std::string Path(const std::string& name) const { return (FDir / name).string(); }

  static std::string SmallDocument() {
    return print_test::MakeXpsWithImage(print_test::MakePng(200, 100), 200, 100);
  }
  static std::string Bomb() {
    return print_test::MakeXpsWithImage(print_test::MakePng(kBombSide, kBombSide), kBombSide,
                                        kBombSide);
  }

  std::filesystem::path FDir;
};

} // namespace

TEST_F(XpsRendering, RendererProgramWritesThePdfOrSaysWhy) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    int ExitCode;
    std::string Error;
  };
  const std::string pdf = Path("out.pdf");
  const std::vector<TCase> cases{
      {"a page", {Write("page.xps", SmallDocument()), pdf}, kXpsRenderDone, ""},
      {"no zip",
       {Write("nozip.xps", "this is no zip archive"), pdf},
       kXpsRenderFailed,
       "XPS document is damaged: "},
      {"no file", {Path("missing.xps"), pdf}, kXpsRenderFailed, "XPS document is damaged: "},
      {"no output",
       {Path("page.xps"), Path("no/such/folder.pdf")},
       kXpsRenderFailed,
       "cannot write the PDF file \"" + Path("no/such/folder.pdf") + "\": "},
      {"no arguments", {}, kXpsRenderUsage, "usage: "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const platform::TProgramRun run = platform::RunLimitedProgram(kRenderer, c.Args, {});
    ASSERT_EQ(run.End, platform::TProgramEnd::Exited) << run.Detail;
    EXPECT_EQ(run.ExitCode, c.ExitCode) << run.ErrorOutput;
    if (c.Error.empty()) {
      EXPECT_EQ(run.ErrorOutput, "");
      EXPECT_NE(PdfInfo(pdf).find("Pages:           1\n"), std::string::npos) << PdfInfo(pdf);
    } else {
      // One line that starts with what a user can act on.
      EXPECT_EQ(run.ErrorOutput.rfind(c.Error, 0), 0u) << run.ErrorOutput;
      EXPECT_EQ(run.ErrorOutput.find('\n'), run.ErrorOutput.size() - 1) << run.ErrorOutput;
    }
  }
}

// The bomb is real: with room enough the renderer takes far more than the file printer's bound.
TEST_F(XpsRendering, TheImageBombNeedsFarMoreThanTheBound) {
  const std::string xps = Write("bomb.xps", Bomb());
  EXPECT_LT(std::filesystem::file_size(xps), 1024u * 1024u);
  platform::TProgramLimits roomy;
  roomy.MemoryBytes = std::uint64_t{8} * 1024 * kMiB;
  roomy.WallSeconds = 240;
  const platform::TProgramRun run =
      platform::RunLimitedProgram(kRenderer, {xps, Path("bomb.pdf")}, roomy);
  EXPECT_EQ(run.End, platform::TProgramEnd::Exited) << run.Detail;
  EXPECT_EQ(run.ExitCode, kXpsRenderDone) << run.ErrorOutput;
  EXPECT_GT(PeakMemory(RUSAGE_CHILDREN), TXpsRenderLimits{}.MemoryBytes);
}

TEST_F(XpsRendering, FilePrinterRefusesADocumentPastABoundAndLeavesNoPdf) {
  // Stands for a document that takes long: the renderer's place is taken by a program that
  // never ends.
  const std::string sleeper = Write("sleeper", "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(sleeper, std::filesystem::perms::owner_all);
  TXpsRenderLimits normal;
  normal.Program = kRenderer;
  TXpsRenderLimits slow = normal;
  slow.Program = sleeper;
  slow.Seconds = 1;
  TXpsRenderLimits missing = normal;
  missing.Program = Path("no-renderer");

  struct TCase {
    const char* Name;
    std::string Document;
    TXpsRenderLimits Limits;
    bool Printed;
    std::string Error; // the whole text, or its start when it ends with ": "
  };
  const std::vector<TCase> cases{
      {"a page", SmallDocument(), normal, true, ""},
      {"bomb", Bomb(), normal, false, "XPS document needs more memory than the 1024 MiB allowed"},
      {"slow", SmallDocument(), slow, false, "XPS document took longer than 1 s to render"},
      {"damaged", "PK\x03\x04 cut short", normal, false, "XPS document is damaged: "},
      {"no renderer", SmallDocument(), missing, false,
       "XPS renderer cannot be started: " + missing.Program + ": "},
  };
  const std::int64_t before = PeakMemory(RUSAGE_SELF);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string xps = Write(std::string(c.Name) + ".xps", c.Document);
    const std::string title = "xps-render-" + std::to_string(getpid()) + "-" + c.Name;
    const auto printer = NewCupsFilePrinter(c.Limits);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(printer->PrintXPSFile("RawCapture", xps, title, true), c.Printed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    const std::string error = printer->LastError();
    if (c.Error.size() >= 2 && c.Error.compare(c.Error.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(error.rfind(c.Error, 0), 0u) << error;
      EXPECT_GT(error.size(), c.Error.size());
    } else {
      EXPECT_EQ(error, c.Error);
    }
    EXPECT_EQ(print_test::JobsTitled("RawCapture", title), c.Printed ? 1 : 0);
    // The rendered PDF is gone on every way out; the document goes once printed, and stays for
    // another try or an abort otherwise.
    EXPECT_FALSE(std::filesystem::exists(xps + ".pdf"));
    EXPECT_EQ(std::filesystem::exists(xps), !c.Printed);
  }
  // The host rendered nothing itself: its peak memory did not move by the size of any page.
  EXPECT_LT(PeakMemory(RUSAGE_SELF) - before, 64 * kMiB);
}
