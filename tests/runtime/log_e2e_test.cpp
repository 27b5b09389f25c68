// Logging of a real program switched by its ini file while it runs, and the log reader tool.
#include "platform/process.h"
#include "runtime/log_crypto.h"
#include "runtime/log_sinks.h"
#include "support/child_process.h"
#include "support/machine_settings.h"
#include "support/move_over.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace tolvik;
using testing_support::ChildProcess;
using testing_support::ReadFile;
using testing_support::RunProgram;
namespace fs = std::filesystem;

namespace {

// The same text goes into the child's LogKey setting and into the reader below, so readable
// entries show that the child took its key from the settings.
const std::string KEY = "E2E key, not the shipped one!";

// The process id keeps test processes that run at the same time apart, and the name keeps the
// tests of one process apart. Since ids are reused, remove_all clears a folder an earlier process
// may have left; old .sil files there would upset the checks on which logs exist.
fs::path FreshDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() /
                 ("logcfg-e2e-" + std::to_string(platform::CurrentProcessId()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void WriteText(const fs::path& path, const std::string& text) {
  // Binary mode keeps "\n" as one byte on Windows too. The stream closes on return, so WriteIni
  // moves a complete file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Replaces the ini file in one step, as a careful editor does: the program never reads it half
// written.
void WriteIni(const fs::path& path, const std::string& text) {
  // The temporary file sits beside its target, Pylox.ini.new for Pylox.ini, so the move stays
  // within one volume.
  fs::path temp = path;
  temp += ".new";
  WriteText(temp, text);
  testing_support::MoveOver(temp, path);
}

// Waits (bounded) until condition holds.
bool WaitUntil(const std::function<bool()>& condition) {
  // A steady clock keeps the limit at 20 seconds even if the system time is changed meanwhile.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline: the condition may have come true during the final sleep.
  return condition();
}

// The entries of an encrypted log that may still be being written.
std::vector<std::string> Entries(const fs::path& path, const std::string& key = KEY) {
  // A missing file gives an empty list, which the polling callers treat as "not yet". Each call
  // reads again from the start of the file.
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  // An entry that is only partly written ends the reading with an exception, but the entries
  // collected before it are kept and returned.
  try {
    TEncryptedLogReader reader(in, key);
    std::string entry;
    while (reader.Next(entry))
      out.push_back(entry);
  } catch (const ELogCrypto&) {
    // not complete yet
  }
  return out;
}

bool AnyContains(const std::vector<std::string>& entries, const std::string& text) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& e) { return e.find(text) != std::string::npos; });
}

// The probe's log files in dir. Only the probe's: on Windows the folder is named in the machine's
// settings (the registry), and another test's program starting meanwhile logs there too.
std::vector<std::string> SilFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() == ".sil" && name.rfind("log_probe", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The message text of an entry: what follows "[info] [thread] ".
std::string MessageOf(const std::string& entry) {
  // Takes "... [info] [7] tick 3\n" to "tick 3". The second search starts at the bracket of the
  // thread, past the "] " that closes the level. Later brackets stay, so "[Process enter] ..."
  // survives whole. Text without this prefix is returned as it is, less a final newline.
  size_t info = entry.find("] [");
  size_t start = info == std::string::npos ? std::string::npos : entry.find("] ", info + 2);
  std::string text = start == std::string::npos ? entry : entry.substr(start + 2);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

} // namespace

TEST(LoggingWhileRunning, TheIniFileSwitchesAProgramsLogOnAndOff) {
  fs::path dir = FreshDir("probe");
  testing_support::MachineSettings settings(dir / "registry.ini");
  settings.Set("\\Software\\Ostrel Software", {{"DebugPath", dir.string()}, {"LogKey", KEY}});
  ChildProcess probe;
  // The probe polls every 15000 ms by default; at 50 ms a change of the ini file is noticed well
  // within the limit of WaitUntil.
  probe.Start(LOG_PROBE, {"--poll-ms", "50", "--stop-file", (dir / "stop").string()},
              settings.ChildEnvironment(), (dir / "probe.out").string(),
              (dir / "probe.err").string());
  const std::string pid = std::to_string(probe.Pid());

  // No ini file yet: the program runs and logs nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // This looks for files, not entries, so even an empty log would fail it.
  EXPECT_TRUE(SilFiles(dir).empty());

  WriteIni(dir / "Pylox.ini", "[DEBUG]\nEnabled=True\n");
  const fs::path mainLog = dir / ("log_probe_" + pid + ".sil");
  const fs::path errorLog = dir / ("log_probe_" + pid + "-error.sil");
  // The header precedes the ticks, so once a tick can be read the whole header can be too. Without
  // a running log the later checks mean nothing, hence ASSERT.
  ASSERT_TRUE(WaitUntil([&] { return AnyContains(Entries(mainLog), "tick"); }))
      << ReadFile((dir / "probe.err").string());
  // The probe warns on every tenth turn of a loop that sleeps 10 ms, so a warning follows soon
  // after logging starts.
  ASSERT_TRUE(WaitUntil([&] { return AnyContains(Entries(errorLog), "warn"); }));
  // The error log comes first because '-' sorts before '.': log_probe_12-error.sil, then
  // log_probe_12.sil.
  EXPECT_EQ(SilFiles(dir),
            (std::vector<std::string>{errorLog.filename().string(), mainLog.filename().string()}));

  // The header, in its order, right after the process marker.
  std::vector<std::string> entries = Entries(mainLog);
  std::vector<std::string> texts;
  for (const auto& e : entries)
    texts.push_back(MessageOf(e));
  const std::string program = fs::canonical(LOG_PROBE).string();
  // Fatal on failure, because the fixed indexes below would otherwise run past the end.
  ASSERT_GE(texts.size(), 14u);
  EXPECT_EQ(texts[0], "[Process enter] " + program);
  EXPECT_EQ(texts[1], "Exe.Name: " + program + " [v Unknown]");
  EXPECT_EQ(texts[2], "Lib.Name: " + program + " [v Unknown]");
  EXPECT_EQ(texts[3], "Exe.Param[1]: --poll-ms");
  EXPECT_EQ(texts[4], "Exe.Param[2]: 50");
  EXPECT_EQ(texts[5], "Exe.Param[3]: --stop-file");
  // The four parameters fill entries 3 to 6, which puts the process id at 7. Entry 6, the stop
  // file's path, is not compared.
  EXPECT_EQ(texts[7], "Exe.ProcessId: " + pid);
  // rfind with position 0 is a test for a prefix; the values after these labels depend on the run.
  EXPECT_EQ(texts[8].rfind("Exe.CurrentDir: ", 0), 0u);
  EXPECT_EQ(texts[9].rfind("Exe.StartTime: ", 0), 0u);
  EXPECT_EQ(texts[10].rfind("Lib.Configuration: ", 0), 0u);
#ifdef _WIN32
  EXPECT_EQ(texts[11], sizeof(void*) == 8 ? "Lib.Plaform: WIN64" : "Lib.Plaform: WIN32");
#else
  EXPECT_EQ(texts[11], "Lib.Plaform: LINUX64");
#endif
  // Finds the first tick, so the entry before it closes the header, however many entries lie
  // between the platform and that point.
  auto at = std::find_if(texts.begin(), texts.end(),
                         [](const std::string& t) { return t.rfind("tick", 0) == 0; });
  ASSERT_NE(at, texts.end());
  EXPECT_EQ((at - 1)->rfind("Env.DesktopName: ", 0), 0u) << "the header ends before the ticks";

  // Switching it off: "Log is turned off" is the last entry and nothing follows it.
  WriteIni(dir / "Pylox.ini", "[DEBUG]\nEnabled=False\n");
  ASSERT_TRUE(WaitUntil([&] { return AnyContains(Entries(mainLog), "Log is turned off"); }));
  auto off = Entries(mainLog);
  // The probe goes on ticking about every 10 ms, so a log that was still on would grow during the
  // pause.
  auto size = fs::file_size(mainLog);
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); // ten checks of the ini file
  EXPECT_EQ(fs::file_size(mainLog), size);
  auto last = std::find_if(off.begin(), off.end(), [](const std::string& e) {
    return e.find("Log is turned off") != std::string::npos;
  });
  // A process leave marker is the one entry accepted after the message that the log is off.
  EXPECT_TRUE(last + 1 == off.end() ||
              (last + 2 == off.end() && (last + 1)->find("[Process leave]") != std::string::npos));

  // And on again, redirected to another folder by LogDir of the program's own section.
  fs::create_directories(dir / "moved");
  // The section is the program's file name ("log_probe", "log_probe.exe").
  const std::string programFile = fs::path(LOG_PROBE).filename().string();
  // [DEBUG] says off and the program's own section says on; ticks in the new folder show that the
  // own section wins.
  WriteIni(dir / "Pylox.ini", "[DEBUG]\nEnabled=False\n[" + programFile +
                                  "]\nEnabled=True\nLogDir=" + (dir / "moved").string() + "\n");
  const fs::path moved = dir / "moved" / ("log_probe_" + pid + ".sil");
  EXPECT_TRUE(WaitUntil([&] { return AnyContains(Entries(moved), "tick"); }));

  // An in-memory log, written out to a file of its own by "Flush".
  WriteIni(dir / "Pylox.ini", "[DEBUG]\nEnabled=True\nConnections=mem(maxsize=64)\n");
  // About six checks of the ini file: time for the memory log to be set up and collect ticks
  // before Flush asks for them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  WriteIni(dir / "Pylox.ini", "[DEBUG]\nEnabled=True\nConnections=mem(maxsize=64)\nFlush=True\n");
  std::string dump;
  EXPECT_TRUE(WaitUntil([&] {
    // <program file>_yymmdd_hhmmss.sil
    const std::string prefix = programFile + "_";
    for (const std::string& name : SilFiles(dir)) {
      // The 17 characters after the prefix are 6 for the date, 1 for '_', 6 for the time and 4 for
      // ".sil", so '_' is at offset 6 and ".sil" at 13. An ordinary log such as log_probe_123.sil
      // is too short to match.
      if (name.size() == prefix.size() + 17 && name.rfind(prefix, 0) == 0 &&
          name[prefix.size() + 6] == '_' && name.substr(prefix.size() + 13) == ".sil") {
        dump = name;
      }
    }
    return !dump.empty();
  }));
  if (!dump.empty()) {
    // Read as plain text, without the reader or a key, unlike the logs above.
    std::string text = ReadFile((dir / dump).string());
    EXPECT_NE(text.find("] tick "), std::string::npos) << text.substr(0, 200);
  }

  // The probe looks for this file after each tick, so its existence is enough. It then shuts
  // logging down and returns 0; an exception would give 2.
  WriteText(dir / "stop", "");
  EXPECT_EQ(probe.Wait(20000), 0);
}

TEST(LoggingWhileRunning, ALibraryUsesItsOwnSectionFolderAndNames) {
  fs::path dir = FreshDir("library");
  // No DebugPath: the ini file and the logs live in the library's own folder.
  testing_support::MachineSettings settings(dir / "registry.ini");
  settings.Set("\\Software\\Ostrel Software", {{"LogKey", KEY}});
  // The library is copied into the test folder so that its own folder, where the ini file and logs
  // are expected, is a fresh one.
  const fs::path module = dir / fs::path(LOG_PROBE_MODULE).filename();
  fs::copy_file(LOG_PROBE_MODULE, module);
  const std::string moduleFile = module.filename().string();
  WriteIni(dir / "Pylox.ini", "[DEBUG]\nEnabled=False\n[" + moduleFile + "]\nEnabled=True\n");

  ChildProcess host;
  host.Start(LOG_PROBE_HOST, {module.string(), "50", (dir / "stop").string()},
             settings.ChildEnvironment(), (dir / "host.out").string(), (dir / "host.err").string());
  const std::string pid = std::to_string(host.Pid());
  // A library's log is named after the library's stem, the host's file name and the process id:
  // lib.so in host with id 12 gives lib_host_12.sil.
  const std::string base =
      module.stem().string() + "_" + fs::path(LOG_PROBE_HOST).filename().string() + "_" + pid;
  const fs::path mainLog = dir / (base + ".sil");
  ASSERT_TRUE(WaitUntil([&] { return AnyContains(Entries(mainLog), "tick"); }))
      << ReadFile((dir / "host.err").string());
  EXPECT_TRUE(WaitUntil([&] { return AnyContains(Entries(dir / (base + "-error.sil")), "warn"); }));

  std::vector<std::string> texts;
  for (const auto& e : Entries(mainLog))
    texts.push_back(MessageOf(e));
  ASSERT_GE(texts.size(), 5u);
  EXPECT_EQ(texts[0], "Exe.Name: " + fs::canonical(LOG_PROBE_HOST).string() + " [v Unknown]");
  EXPECT_EQ(texts[1], "Lib.Name: " + fs::canonical(module).string() + " [v Unknown]");
  // With neither marker nor parameters the process id moves up to entry 2, from 7 in the program's
  // log.
  EXPECT_EQ(texts[2], "Exe.ProcessId: " + pid) << "no process marker, no parameters";
  EXPECT_EQ(texts[4].rfind("Lib.StartTime: ", 0), 0u);

  WriteText(dir / "stop", "");
  // The host passes on the result of LogProbeRun, so 0 covers loading, running and shutdown.
  EXPECT_EQ(host.Wait(20000), 0);
}

// The reader tool is part of the Linux build only.
#ifdef LOGREAD_TOOL
TEST(LogReaderTool, PrintsEntriesOnlyWithTheRightKey) {
  fs::path dir = FreshDir("reader");
  const fs::path log = dir / "app.sil";
  {
    // The block ends the logger's life before the tool opens the file.
    std::vector<std::string> failures;
    auto logger = MakeKitLogger(
        "t", "file(filename=\"" + log.string() + "\", encrypt=true, key=\"" + KEY + "\")", 0, 0,
        failures);
    ASSERT_TRUE(failures.empty());
    logger->info("first entry");
    logger->warn("second entry");
  }
  // The key is followed by a newline, as editors leave it; the run below succeeds only if the tool
  // drops it.
  WriteText(dir / "key", KEY + "\n");
  const std::string scratch = (dir / "run").string();

  auto right =
      RunProgram(LOGREAD_TOOL, {"--key-file", (dir / "key").string(), log.string()}, {}, scratch);
  EXPECT_EQ(right.ExitCode, 0) << right.Err;
  EXPECT_NE(right.Out.find("[info] "), std::string::npos);
  EXPECT_NE(right.Out.find("first entry\n"), std::string::npos);
  EXPECT_NE(right.Out.find("second entry\n"), std::string::npos);

  auto fromEnv = RunProgram(LOGREAD_TOOL, {log.string()}, {{"SOLVANTA_LOG_KEY", KEY}}, scratch);
  EXPECT_EQ(fromEnv.ExitCode, 0);
  EXPECT_EQ(fromEnv.Out, right.Out);

  auto wrong =
      RunProgram(LOGREAD_TOOL, {"--key", "Lanternfish Orchards!", log.string()}, {}, scratch);
  EXPECT_EQ(wrong.ExitCode, 2);
  EXPECT_TRUE(wrong.Out.empty()) << wrong.Out;
  EXPECT_NE(wrong.Err.find("wrong key"), std::string::npos);

  // A damaged second entry: the first is printed, then the error; nothing else.
  std::string bytes = ReadFile(log.string());
  // Flipping one bit is sure to change the byte, whatever it held; writing a fixed value might
  // not.
  bytes[bytes.size() - 20] ^= 0x40;
  WriteText(dir / "damaged.sil", bytes);
  auto damaged =
      RunProgram(LOGREAD_TOOL, {"--key", KEY, (dir / "damaged.sil").string()}, {}, scratch);
  EXPECT_EQ(damaged.ExitCode, 3);
  EXPECT_NE(damaged.Out.find("first entry"), std::string::npos);
  EXPECT_EQ(damaged.Out.find("second"), std::string::npos);
  EXPECT_NE(damaged.Err.find("damaged"), std::string::npos);

  // A missing key has its own exit code, 1, apart from 2 for a wrong key and 3 for damage.
  auto noKey = RunProgram(LOGREAD_TOOL, {log.string()}, {}, scratch);
  EXPECT_EQ(noKey.ExitCode, 1);
  EXPECT_TRUE(noKey.Out.empty());
}
#endif

TEST(LoggingWhileRunning, AnEntryWrittenWhileTheProcessEndsIsKeptAndEndsNothing) {
  // What a library does that logs its threads stopping when it is unloaded at the process's exit,
  // after the handlers that the process's start-up registered have run.
  fs::path dir = FreshDir("exit");
  testing_support::MachineSettings settings(dir / "registry.ini");
  settings.Set("\\Software\\Ostrel Software", {{"DebugPath", dir.string()}, {"LogKey", KEY}});
  WriteIni(dir / "Pylox.ini", "[DEBUG]\nEnabled=True\n");
  WriteText(dir / "stop", "");
  ChildProcess probe;
  auto environment = settings.ChildEnvironment();
  environment["LOG_PROBE_AT_EXIT"] = "1";
  probe.Start(LOG_PROBE, {"--poll-ms", "50", "--stop-file", (dir / "stop").string()}, environment,
              (dir / "probe.out").string(), (dir / "probe.err").string());
  const std::string pid = std::to_string(probe.Pid());
  EXPECT_EQ(probe.Wait(20000), 0) << ReadFile((dir / "probe.err").string());
  EXPECT_TRUE(AnyContains(Entries(dir / ("log_probe_" + pid + ".sil")), "at exit"));
}
