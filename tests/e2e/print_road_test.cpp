// The whole road of a print job through real processes: solvanta-print -> channel library in
// client mode -> RPC -> the gateway connector it starts -> WebSocket -> the Agent (copied with the
// channel library and the print plug-in into a folder laid out as installed) -> print plug-in ->
// the private CUPS of the print tests. The link is direct (url ws://127.0.0.1:<agent port>, with
// the Agent's secret as the query item agentsecret); every test has its own session,
// configuration folder and Agent process.
#include "platform/guid.h"
#include "platform/tcp_port.h"
#include "private_cups.h"
#include "road_processes.h"
#include "support/child_process.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::RunResult;
using testing_support::WaitUntil;

namespace {

namespace fs = std::filesystem;

// The private CUPS the fixture started: its address and where the capture server puts the bytes
// of each raw connection.
using e2e_test::LoadCups;
using e2e_test::TCups;
using e2e_test::FreePort;
using e2e_test::GatewayConnectorOf;
using e2e_test::Output;
using e2e_test::TQueuedJobs;

std::string UniqueName() {
  return platform::NewGuidString().substr(1, 8);
}

// Resident and peak memory of a live process, in KiB; 0 when it is gone.
std::int64_t StatusKiB(pid_t pid, const std::string& field) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find(field + ":");
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + field.size() + 1);
}

// Writes `size` bytes of a pattern of its own (seeded by `seed`) in pieces, never all at once.
void WritePattern(const fs::path& file, std::uint64_t size, std::uint32_t seed) {
  std::ofstream out(file, std::ios::binary);
  std::vector<char> piece(1 << 20);
  std::mt19937 random(seed);
  for (std::uint64_t done = 0; done < size; done += piece.size()) {
    for (char& c : piece)
      c = static_cast<char>(random());
    out.write(piece.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size(), size - done)));
  }
}

bool SameContent(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::file_size(a, error) != fs::file_size(b, error) || error) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin()))
      return false;
  }
  return true;
}

// A PDF of one page showing `text` in Helvetica, one of the fonts every PDF reader has: its words
// survive the PostScript step of the CUPS-PDF queue, so pdftotext finds them in the output.
std::string MakePdf(const std::string& text) {
  const std::string content = "BT /F1 18 Tf 72 720 Td (" + text + ") Tj ET";
  const std::vector<std::string> objects{
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> "
      ">> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The file CUPS-PDF wrote for a job titled `title` (in the job owner's ~/PDF), once it is a whole
// PDF; empty when none came within a minute.
fs::path CupsPdfOutput(const std::string& title) {
  const fs::path dir = fs::path(::getpwuid(::getuid())->pw_dir) / "PDF";
  fs::path found;
  WaitUntil(
      [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir, error))
          if (entry.path().filename().string().rfind(title, 0) == 0 &&
              Output("pdfinfo '" + entry.path().string() + "' 2>/dev/null").find("Pages:") !=
                  std::string::npos) {
            found = entry.path();
            return true;
          }
        return false;
      },
      60000);
  return found;
}

class PrintRoad : public ::testing::Test {
protected:
  void SetUp() override {
    FCups = LoadCups();
    ASSERT_FALSE(FCups.Main.empty()) << "SOLVANTA_TEST_CUPS_DIR names no private CUPS";
    FDir = fs::temp_directory_path() /
           ("print-road-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(e2e_test::MakeAgentFolder(FDir, SOLVANTA_BIN_DIR, {"tmp", "out"}))
        << "no free port for the Agent";
    FSession = "road" + UniqueName();
    StartAgent();
  }

  void TearDown() override {
    StopAgent();
    // The gateway connector of this session would wait a minute for applications; none come.
    if (const pid_t gateway = GatewayConnectorOf(FSession); gateway > 0) ::kill(gateway, SIGTERM);
    if (!HasFailure()) fs::remove_all(FDir);
  }

  void StartAgent() {
    FAgent = std::make_unique<ChildProcess>();
    const std::string name = "agent" + std::to_string(++FAgentStarts);
    FAgent->Start((FDir / "bin" / "Solvanta.Channels.Agent").string(), {},
                  {{"XDG_CONFIG_HOME", (FDir / "config").string()},
                   {"QT_QPA_PLATFORM", "offscreen"},
                   {"SOLVANTA_REGISTRY", (FDir / "no-registry.ini").string()},
                   {"CUPS_SERVER", FCups.Main},
                   {"TMPDIR", (FDir / "tmp").string()}},
                  Out(name + ".out"), Out(name + ".err"));
    int port = 0;
    ASSERT_TRUE(WaitUntil([&] {
      const std::string out = ReadFile(Out(name + ".out"));
      const std::size_t at = out.find("Server started at ");
      if (at == std::string::npos) return false;
      port = std::atoi(out.c_str() + at + 18);
      return true;
    })) << ReadFile(Out(name + ".err"));
    // The session keeps its address: an Agent started again must be where the first one was.
    if (FPort != 0) {
      ASSERT_EQ(port, FPort);
    }
    FPort = port;
  }

  void StopAgent() {
    if (!FAgent) return;
    ::kill(FAgent->Pid(), SIGTERM);
    FAgent->Wait(20000);
    FAgent.reset(); // SIGKILL if it did not end
  }

  std::string Out(const std::string& name) const { return (FDir / "out" / name).string(); }

  std::vector<std::string> Args(std::vector<std::string> args) const {
    // The link goes straight to the Agent, as a program of the Agent's user: with its secret.
    std::string secret = ReadFile((FDir / "config" / "Solvanta" / "Agent.secret").string());
    while (!secret.empty() && secret.back() == '\n')
      secret.pop_back();
    args.insert(args.begin(),
                {"--session", FSession, "--url",
                 "ws://127.0.0.1:" + std::to_string(FPort) + "/?agentsecret=" + secret});
    return args;
  }

  std::map<std::string, std::string> Env() const {
    return {{"SOLVANTA_REGISTRY", (FDir / "no-registry.ini").string()}};
  }

  // One solvanta-print run to its end.
  RunResult Print(const std::vector<std::string>& args, int timeoutMs = 120000) {
    const std::string name = "print" + std::to_string(++FRuns);
    return testing_support::RunProgram(SOLVANTA_PRINT, Args(args), Env(), Out(name), timeoutMs);
  }

  // One solvanta-print run started in the background; its output in Out(name + ".out"/".err").
  std::unique_ptr<ChildProcess> StartPrint(const std::string& name,
                                           const std::vector<std::string>& args) {
    auto child = std::make_unique<ChildProcess>();
    child->Start(SOLVANTA_PRINT, Args(args), Env(), Out(name + ".out"), Out(name + ".err"));
    return child;
  }

  // The capture file holding exactly the bytes of `file` (the raw queues' device writes one per
  // connection), waited for; empty when none came.
  fs::path Captured(const fs::path& file, int timeoutMs = 60000) {
    fs::path found;
    WaitUntil(
        [&] {
          std::error_code error;
          for (const auto& entry : fs::directory_iterator(FCups.CaptureDir, error))
            if (SameContent(entry.path(), file)) {
              found = entry.path();
              return true;
            }
          return false;
        },
        timeoutMs);
    return found;
  }

  fs::path Document(const std::string& name, const std::string& content) {
    std::ofstream(FDir / name, std::ios::binary) << content;
    return FDir / name;
  }

  TCups FCups;
  fs::path FDir;
  std::string FSession;
  std::unique_ptr<ChildProcess> FAgent;
  int FAgentStarts = 0;
  int FPort = 0;
  int FRuns = 0;
};

// Every "127.0.0.1:<digits>" written "127.0.0.1:PORT".
std::string WithoutPorts(std::string text) {
  const std::string host = "127.0.0.1:";
  for (std::size_t at = text.find(host); at != std::string::npos;
       at = text.find(host, at + host.size())) {
    std::size_t end = at + host.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
      ++end;
    text.replace(at + host.size(), end - at - host.size(), "PORT");
  }
  return text;
}

std::string Explain(const RunResult& result) {
  return "exit " + std::to_string(result.ExitCode) + "\nstdout:\n" + result.Out + "stderr:\n" +
         result.Err;
}

} // namespace

TEST_F(PrintRoad, APdfLandsInCupsPdfWithItsWords) {
  const std::string words = "Road words " + UniqueName();
  const std::string title = "road-pdf-" + UniqueName();
  const fs::path pdf = Document("invoice.pdf", MakePdf(words));

  const RunResult result = Print({"--printer", "PdfQueue", "--title", title, pdf.string()});
  ASSERT_EQ(result.ExitCode, 0) << Explain(result);
  // Guessed from the content; plain progress lines, not a terminal's bar.
  EXPECT_NE(result.Out.find(pdf.string() + ": 100% ("), std::string::npos) << result.Out;
  EXPECT_NE(result.Out.find(pdf.string() + ": printed on PdfQueue as job {"), std::string::npos)
      << result.Out;
  EXPECT_NE(result.Out.find("(pdf, "), std::string::npos) << result.Out;

  const fs::path output = CupsPdfOutput(title);
  ASSERT_FALSE(output.empty()) << "no PDF from CUPS-PDF titled " << title;
  EXPECT_NE(Output("pdftotext -q '" + output.string() + "' -").find(words), std::string::npos);
  fs::remove(output);
}

TEST_F(PrintRoad, TenMiBRawArrivesByteForByte) {
  const fs::path raw = FDir / "ten.prn";
  WritePattern(raw, 10 << 20, 10);
  const RunResult result =
      Print({"--printer", "RawCapture", "--chunk", "100000", "--json", raw.string()});
  ASSERT_EQ(result.ExitCode, 0) << Explain(result);
  const auto report = nlohmann::json::parse(result.Out);
  EXPECT_EQ(report["result"], "printed");
  EXPECT_EQ(report["type"], "raw");
  EXPECT_EQ(report["bytes"], 10 << 20);
  EXPECT_EQ(report["job"].get<std::string>().size(), 38u);

  const fs::path captured = Captured(raw);
  ASSERT_FALSE(captured.empty()) << "the bytes never arrived whole at the capture server";
  fs::remove(captured);
}

TEST_F(PrintRoad, QueriesShowThePrivateServersQueues) {
  const RunResult list = Print({"--list", "--json"});
  ASSERT_EQ(list.ExitCode, 0) << Explain(list);
  const auto printers = nlohmann::json::parse(list.Out);
  EXPECT_EQ(printers["active"]["name"], "PdfQueue");
  std::vector<std::string> names;
  for (const auto& printer : printers["printers"])
    names.push_back(printer["name"]);
  std::sort(names.begin(), names.end());
  // Remote forwards to the second server's queue: a network printer, shown as "queue on server".
  const std::string remote = "Shared on " + FCups.Main.substr(0, FCups.Main.find(':'));
  ASSERT_EQ(names.size(), 4u) << list.Out;
  EXPECT_EQ(names[0], "LaserJet");
  EXPECT_EQ(names[1], "PdfQueue");
  EXPECT_EQ(names[2], "RawCapture");
  EXPECT_EQ(names[3].rfind(remote, 0), 0u) << names[3];

  const RunResult text = Print({"--list"});
  ASSERT_EQ(text.ExitCode, 0) << Explain(text);
  EXPECT_NE(text.Out.find("Active printer: PdfQueue"), std::string::npos) << text.Out;
  EXPECT_NE(text.Out.find("* PdfQueue"), std::string::npos) << text.Out;
  EXPECT_NE(text.Out.find("  LaserJet"), std::string::npos) << text.Out;

  const RunResult info = Print({"--info", "--json"});
  ASSERT_EQ(info.ExitCode, 0) << Explain(info);
  const auto details = nlohmann::json::parse(info.Out);
  EXPECT_EQ(details["active"]["name"], "PdfQueue");
  bool laserJetSeen = false;
  for (const auto& printer : details["printers"]) {
    if (printer["name"] != "LaserJet") continue;
    laserJetSeen = true;
    EXPECT_EQ(printer["default"], false);
    EXPECT_GT(printer["resolutions"].size(), 1u) << printer.dump();
    EXPECT_GT(printer["papers"].size(), 1u) << printer.dump();
  }
  EXPECT_TRUE(laserJetSeen) << info.Out;

  // The details as a user reads them, against the text kept beside this test (the private
  // servers' ports vary from run to run: every 127.0.0.1:<port> is written 127.0.0.1:PORT).
  const std::string infoRun = "info" + std::to_string(++FRuns);
  std::map<std::string, std::string> env = Env();
  env["COLUMNS"] = "80";
  const RunResult infoText =
      testing_support::RunProgram(SOLVANTA_PRINT, Args({"--info"}), env, Out(infoRun));
  ASSERT_EQ(infoText.ExitCode, 0) << Explain(infoText);
  const std::string shown = WithoutPorts(infoText.Out);
  EXPECT_EQ(shown, ReadFile(std::string(EXPECTED_DIR) + "/print_info.txt"))
      << "solvanta-print --info shows (ports normalised):\n"
      << shown;

  const RunResult status = Print({"--status"});
  ASSERT_EQ(status.ExitCode, 0) << Explain(status);
  EXPECT_EQ(status.Out, "Status: idle\n");

  // --use: the change is checked in the settings, which --settings shows as well.
  const RunResult use = Print({"--use", "LaserJet"});
  ASSERT_EQ(use.ExitCode, 0) << Explain(use);
  EXPECT_EQ(use.Out.rfind("Active printer: LaserJet", 0), 0u) << use.Out;
  const RunResult settings = Print({"--settings", "--json"});
  ASSERT_EQ(settings.ExitCode, 0) << Explain(settings);
  EXPECT_EQ(nlohmann::json::parse(settings.Out)["printer"]["name"], "LaserJet");

  // The network printer under the one name the list gives it, in --use and --settings alike;
  // JSON keeps the name the plug-in sent.
  const RunResult useRemote = Print({"--use", names[3]});
  ASSERT_EQ(useRemote.ExitCode, 0) << Explain(useRemote);
  EXPECT_EQ(useRemote.Out.rfind("Active printer: " + names[3], 0), 0u) << useRemote.Out;
  const RunResult remoteSettings = Print({"--settings"});
  ASSERT_EQ(remoteSettings.ExitCode, 0) << Explain(remoteSettings);
  EXPECT_EQ(remoteSettings.Out.rfind("Printer:     " + names[3], 0), 0u) << remoteSettings.Out;
  EXPECT_EQ(remoteSettings.Out.find("0x0"), std::string::npos) << remoteSettings.Out;
  const RunResult remoteJson = Print({"--settings", "--json"});
  ASSERT_EQ(remoteJson.ExitCode, 0) << Explain(remoteJson);
  const std::string unc = nlohmann::json::parse(remoteJson.Out)["printer"]["name"];
  EXPECT_EQ(unc.rfind("\\\\", 0), 0u) << unc;
  EXPECT_NE(unc.find("\\Shared"), std::string::npos) << unc;
}

// Every kind of outcome has its own exit code and a one-line message naming what failed.
TEST_F(PrintRoad, ExitCodesTellTheOutcomesApart) {
  const fs::path damaged = Document("damaged.pdf", MakePdf("cut short").substr(0, 200));
  const fs::path text = Document("notes.txt", "not an image\n");
  const fs::path empty = Document("empty.prn", "");
  const int nothing = FreePort();
  struct TCase {
    std::vector<std::string> Args;
    int Exit;
    std::string Says;
    bool Direct = false; // without the test's session and address
    int Lines = 0;       // lines on standard error; 0: one, two for usage errors
    bool NothingSent = false; // refused before any of the document went (no progress shown)
  };
  const std::vector<TCase> cases{
      {{"--chunk", "huge", text.string()}, 2, "--chunk needs a whole number"},
      {{(FDir / "missing.pdf").string()}, 1, "missing.pdf: no such file"},
      {{empty.string()}, 1, "empty.prn: the file is empty"},
      // Files are looked at before the link is made: with nothing to link to, the missing file is
      // the answer (not "no link" after the time-out), and a good file beside it is not printed.
      {{"--timeout", "60", (FDir / "missing.pdf").string()}, 1, "missing.pdf: no such file", true},
      {{"--timeout", "60", text.string(), empty.string()},
       1,
       "nothing was sent: 1 of 2 files cannot be printed",
       true,
       2},
      {{"--timeout", "3", text.string()},
       3,
       "no link: the gateway connector could not reach its gateway at ws://127.0.0.1:",
       true},
      // A printer CUPS does not have: refused when the job begins, before any data, for every
      // type; the user is pointed at the printers list.
      {{"--printer", "NoSuchQueue", "--type", "raw", text.string()},
       4,
       "notes.txt (printer NoSuchQueue): the print plug-in answered with error 2: The Printer "
       "could not opened. No printer of this computer is named \"NoSuchQueue\"; the printers "
       "list gives the names of those it has; solvanta-print --list shows the printers of the "
       "user's computer"},
      {{"--printer", "NoSuchQueue", Document("wrong.pdf", MakePdf("wrong printer")).string()},
       4,
       "wrong.pdf (printer NoSuchQueue): the print plug-in answered with error 2: No printer of "
       "this computer is named \"NoSuchQueue\"; the printers list gives the names of those it "
       "has; solvanta-print --list shows",
       false,
       0,
       true},
      // A PDF without its end is refused when the document is handed on.
      {{"--printer", "PdfQueue", damaged.string()}, 5, "PDF document is damaged"},
      // Text is no image: the plug-in's error, not the printer's.
      {{"--printer", "PdfQueue", "--type", "bitmap", text.string()}, 4, "notes.txt"},
      {{"--use", "NoSuchQueue"}, 4, "printer NoSuchQueue: no such printer; the active printer "
                                    "stays PdfQueue; solvanta-print --list shows"},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = c.Args;
    if (c.Direct)
      args.insert(args.begin(), {"--session", "none" + UniqueName(), "--url",
                                 "ws://127.0.0.1:" + std::to_string(nothing)});
    const std::string name = "case" + std::to_string(++FRuns);
    const RunResult result =
        c.Direct ? testing_support::RunProgram(SOLVANTA_PRINT, args, Env(), Out(name))
                 : Print(args);
    EXPECT_EQ(result.ExitCode, c.Exit) << ::testing::PrintToString(c.Args) << "\n"
                                       << Explain(result);
    EXPECT_NE(result.Err.find(c.Says), std::string::npos)
        << ::testing::PrintToString(c.Args) << "\n"
        << Explain(result);
    if (c.NothingSent) {
      EXPECT_EQ(result.Out.find('%'), std::string::npos) << result.Out;
    }
    EXPECT_EQ(std::count(result.Err.begin(), result.Err.end(), '\n'), c.Lines != 0  ? c.Lines
                                                                      : c.Exit == 2 ? 2
                                                                                    : 1)
        << result.Err;
  }

  // In German the plug-in's English reason is shown through its translation; the text the
  // plug-in keeps for its old senders stays as it is.
  std::map<std::string, std::string> german = Env();
  german["LANGUAGE"] = "de";
  const RunResult de = testing_support::RunProgram(
      SOLVANTA_PRINT, Args({"--printer", "NoSuchQueue", "--type", "raw", text.string()}), german,
      Out("case-de"));
  EXPECT_EQ(de.ExitCode, 4) << Explain(de);
  EXPECT_NE(de.Err.find("notes.txt (Drucker NoSuchQueue): Das Druck-Plug-in antwortete mit Fehler "
                        "2: The Printer could not opened. Kein Drucker dieses Computers heißt "
                        "\u201ENoSuchQueue\u201C; die Druckerliste nennt die Namen der vorhandenen"),
            std::string::npos)
      << Explain(de);
}

TEST_F(PrintRoad, ThreePrintingAtOnceEachGetTheirOwnJob) {
  std::vector<fs::path> files;
  std::vector<std::unique_ptr<ChildProcess>> runs;
  for (std::uint32_t i = 0; i < 3; ++i) {
    files.push_back(FDir / ("three" + std::to_string(i) + ".prn"));
    WritePattern(files.back(), (2 << 20) + i * 4099, 300 + i);
  }
  for (std::size_t i = 0; i < 3; ++i)
    runs.push_back(StartPrint("three" + std::to_string(i), {"--printer", "RawCapture", "--chunk",
                                                            "32K", "--json", files[i].string()}));
  std::vector<std::string> jobs;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string name = "three" + std::to_string(i);
    ASSERT_EQ(runs[i]->Wait(180000), 0)
        << ReadFile(Out(name + ".out")) << ReadFile(Out(name + ".err"));
    jobs.push_back(nlohmann::json::parse(ReadFile(Out(name + ".out")))["job"]);
  }
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(std::unique(jobs.begin(), jobs.end()), jobs.end());
  for (const fs::path& file : files) {
    const fs::path captured = Captured(file);
    EXPECT_FALSE(captured.empty()) << file << " did not arrive whole and unmixed";
    if (!captured.empty()) fs::remove(captured);
  }
}

TEST_F(PrintRoad, AnAgentKilledInAJobFailsItClearlyAndTheNextAgentPrints) {
  const TQueuedJobs queued(FCups.Main, "RawCapture");
  const fs::path big = FDir / "big.prn";
  WritePattern(big, 96 << 20, 7);
  auto run = StartPrint("killed", {"--printer", "RawCapture", "--timeout", "10", big.string()});
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(Out("killed.out")).find("%") != std::string::npos; }, 60000))
      << ReadFile(Out("killed.err"));
  ::kill(FAgent->Pid(), SIGKILL);
  FAgent->Wait(10000);
  // The link goes with the Agent: the job fails within the time-out, saying so on one line.
  EXPECT_EQ(run->Wait(30000), 3) << ReadFile(Out("killed.out"));
  const std::string err = ReadFile(Out("killed.err"));
  EXPECT_NE(err.find("big.prn (printer RawCapture): "), std::string::npos) << err;
  // Also when the gateway connector, whose link to the Agent went, refused the next piece before
  // the loss reached the application.
  EXPECT_NE(err.find("link to the print plug-in was lost"), std::string::npos) << err;

  StartAgent();
  const fs::path small = FDir / "after.prn";
  WritePattern(small, 300000, 8);
  const RunResult again = Print({"--printer", "RawCapture", small.string()});
  ASSERT_EQ(again.ExitCode, 0) << Explain(again);
  const fs::path captured = Captured(small);
  EXPECT_FALSE(captured.empty());
  if (!captured.empty()) fs::remove(captured);
  // The job the killed Agent had begun does not wait at the server for a document that never
  // comes: the next Agent cancelled it.
  EXPECT_TRUE(WaitUntil([&] { return queued.OnlyEarlier(); }, 10000)) << queued.Now();
}

TEST_F(PrintRoad, AKilledGatewayConnectorIsStartedAgainByTheNextPrint) {
  const fs::path first = FDir / "first.prn";
  WritePattern(first, 200000, 21);
  ASSERT_EQ(Print({"--printer", "RawCapture", first.string()}).ExitCode, 0);
  const pid_t gateway = GatewayConnectorOf(FSession);
  ASSERT_GT(gateway, 0);
  ASSERT_EQ(::kill(gateway, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return GatewayConnectorOf(FSession) != gateway; }));

  const fs::path second = FDir / "second.prn";
  WritePattern(second, 200000, 22);
  const RunResult result = Print({"--printer", "RawCapture", second.string()});
  ASSERT_EQ(result.ExitCode, 0) << Explain(result);
  const pid_t again = GatewayConnectorOf(FSession);
  EXPECT_GT(again, 0);
  EXPECT_NE(again, gateway);
  for (const fs::path& file : {first, second}) {
    const fs::path captured = Captured(file);
    EXPECT_FALSE(captured.empty()) << file;
    if (!captured.empty()) fs::remove(captured);
  }
}

// A job of 100 MiB streams: no process on the road grows by more than a few MiB while it passes,
// compared with a job of 4 MiB just before it.
TEST_F(PrintRoad, AHundredMiBJobGrowsNoProcess) {
  struct TPeaks {
    std::int64_t Client = 0, Agent = 0, Gateway = 0; // KiB
  };
  // The client's peak (it is gone at the end: its high-water mark is read while it runs), and the
  // largest resident size of the Agent and the gateway connector meanwhile.
  const auto printSampled = [&](const std::string& name, const fs::path& file) {
    TPeaks peaks;
    auto run = StartPrint(name, {"--printer", "RawCapture", file.string()});
    int exit = -1;
    for (int waited = 0; waited < 600000 && exit == -1; waited += 20) {
      peaks.Client = std::max(peaks.Client, StatusKiB(run->Pid(), "VmHWM"));
      peaks.Agent = std::max(peaks.Agent, StatusKiB(FAgent->Pid(), "VmRSS"));
      if (const pid_t gateway = GatewayConnectorOf(FSession); gateway > 0)
        peaks.Gateway = std::max(peaks.Gateway, StatusKiB(gateway, "VmRSS"));
      exit = run->Wait(20);
    }
    EXPECT_EQ(exit, 0) << ReadFile(Out(name + ".err"));
    return peaks;
  };
  const fs::path small = FDir / "four.prn";
  WritePattern(small, 4 << 20, 1);
  const fs::path big = FDir / "hundred.prn";
  WritePattern(big, std::uint64_t{100} << 20, 100);

  // The first job also brings the Agent and the gateway connector to their working size.
  const TPeaks before = printSampled("four", small);
  const TPeaks during = printSampled("hundred", big);
  ASSERT_FALSE(HasFailure());
  std::printf("peak KiB, 4 MiB job -> 100 MiB job: solvanta-print %lld -> %lld, Agent %lld -> "
              "%lld, gateway connector %lld -> %lld\n",
              static_cast<long long>(before.Client), static_cast<long long>(during.Client),
              static_cast<long long>(before.Agent), static_cast<long long>(during.Agent),
              static_cast<long long>(before.Gateway), static_cast<long long>(during.Gateway));
  ASSERT_GT(before.Client, 0);
  ASSERT_GT(before.Gateway, 0);
  constexpr std::int64_t kFewMiB = 8 * 1024;
  EXPECT_LT(during.Client - before.Client, kFewMiB) << "solvanta-print";
  EXPECT_LT(during.Agent - before.Agent, kFewMiB) << "Agent";
  EXPECT_LT(during.Gateway - before.Gateway, kFewMiB) << "gateway connector";

  for (const fs::path& file : {small, big}) {
    const fs::path captured = Captured(file, 120000);
    EXPECT_FALSE(captured.empty()) << file << " did not arrive whole";
    if (!captured.empty()) fs::remove(captured);
  }
  fs::remove(big);
}

// SIGINT or SIGTERM in the middle of a job: the job is aborted (the plug-in drops its spool file)
// and the program says so and ends with 130.
TEST_F(PrintRoad, AStopRequestAbortsTheJob) {
  const fs::path big = FDir / "long.pdf";
  { std::ofstream(big, std::ios::binary) << "%PDF-1.4\n"; }
  WritePattern(FDir / "body", 96 << 20, 5);
  {
    std::ofstream out(big, std::ios::binary | std::ios::app);
    out << std::ifstream(FDir / "body", std::ios::binary).rdbuf();
  }
  const auto SpoolFiles = [&] {
    std::error_code error;
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(FDir / "tmp", error))
      count += entry.path().extension() == ".pdf";
    return count;
  };
  for (const int signal : {SIGINT, SIGTERM}) {
    const std::string name = "stop" + std::to_string(signal);
    auto run = StartPrint(name, {"--printer", "PdfQueue", big.string()});
    ASSERT_TRUE(WaitUntil(
        [&] { return ReadFile(Out(name + ".out")).find("%") != std::string::npos; }, 60000))
        << ReadFile(Out(name + ".err"));
    // The plug-in spools the document in its private folder (under $TMPDIR) while it arrives.
    EXPECT_EQ(SpoolFiles(), 1);
    ::kill(run->Pid(), signal);
    EXPECT_EQ(run->Wait(30000), 130) << signal;
    const std::string err = ReadFile(Out(name + ".err"));
    EXPECT_NE(err.find("long.pdf: interrupted; job {"), std::string::npos) << err;
    EXPECT_NE(err.find("} aborted\n"), std::string::npos) << err;
    EXPECT_EQ(SpoolFiles(), 0) << signal;
  }
}
