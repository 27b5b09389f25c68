/*
 * Follows the log configuration from its sources to the written entry. Ini and machine settings
 * give a connection template, the template is filled with directory, base name and process id, and
 * the parsed result becomes the sinks of a logger. The later tests write through such a logger and
 * read the files, the memory ring or the pipe back. Tests that touch the disk start from an
 * emptied directory, and a fixed moment makes time stamps predictable.
 */
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "runtime/log_config.h"
#include "runtime/log_crypto.h"
#include "runtime/log_sinks.h"
#include "support/machine_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tolvik;
namespace fs = std::filesystem;

namespace {

// A path written with '/' in the platform's own form.
std::string Native(std::string path) {
  // Changes nothing where the delimiter is '/' already; on Windows it lets one table of expected
  // paths serve both systems.
  for (char& c : path)
    if (c == '/') c = PLATFORM_PATH_DELIMITER;
  return path;
}

fs::path FreshDir(const std::string& name) {
  // The name must differ from test to test, since the directory is emptied here and another test's
  // files would go with it.
  fs::path dir = fs::temp_directory_path() /
                 ("logcfg-" + std::to_string(platform::CurrentProcessId()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadText(const fs::path& path) {
  // Binary, so that encrypted bytes and line ends arrive as they are on disk. A file that cannot
  // be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> ReadEncrypted(const fs::path& path, const std::string& key,
                                       bool* truncated = nullptr) {
  std::ifstream in(path, std::ios::binary);
  // Throws for a wrong key. A damaged record throws later, from Next, and the entries gathered so
  // far are lost; a test that needs them has to use the reader itself.
  TEncryptedLogReader reader(in, key);
  std::vector<std::string> entries;
  std::string entry;
  while (reader.Next(entry))
    entries.push_back(entry);
  if (truncated != nullptr) *truncated = reader.Truncated();
  return entries;
}

// A logger with the given template, for writing entries the way the instances do.
std::shared_ptr<TKitLogger> Logger(const std::string& connections, int level = 0,
                                   int defaultLevel = 0) {
  // Connections that cannot be made are reported here and do not throw, so without the check below
  // a test could go on with a sink missing.
  std::vector<std::string> failures;
  auto logger = MakeKitLogger("test", connections, level, defaultLevel, failures);
  EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures.front());
  return logger;
}

// A small pattern match: '#' stands for one or more digits, a final '*' for any rest.
bool Matches(const std::string& text, const std::string& pattern) {
  // t is the next unread character. For "r.12.sil" and "r.#.sil" the '#' takes "12" and the rest
  // must match letter by letter. It takes all the digits it finds, so a pattern with a digit right
  // after '#' cannot match.
  size_t t = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    // A '*' anywhere but at the end is an ordinary character.
    if (pattern[p] == '*' && p + 1 == pattern.size()) return true;
    if (pattern[p] == '#') {
      size_t start = t;
      while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t])))
        ++t;
      if (t == start) return false;
    } else if (t >= text.size() || text[t++] != pattern[p]) {
      return false;
    }
  }
  // Text left over after the pattern is a mismatch.
  return t == text.size();
}

const std::chrono::system_clock::time_point SOME_MOMENT = [] {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2; // March
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  // Lets mktime find out whether daylight saving applies. The fields are local time, so the
  // expected 09:05:03 holds in any time zone in which names and headers are written in local time
  // too.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}();

} // namespace

// --- ini values and settings -----------------------------------------------------------------

TEST(LogSettings, BooleansAndIntegers) {
  struct TBool {
    const char* Text;
    bool Fallback;
    bool Expected;
  };
  // Where text decides, the fallback is the opposite of the expected value, so a parser that just
  // returned the fallback would fail. "yes" is not taken as true, and an empty text gives the
  // fallback.
  for (const TBool& c : std::initializer_list<TBool>{{"True", false, true},
                                                     {"fALSE", true, false},
                                                     {" 1 ", false, true},
                                                     {"0", true, false},
                                                     {"-1", false, true},
                                                     {"yes", false, false},
                                                     {"", true, true}}) {
    EXPECT_EQ(ParseIniBool(c.Text, c.Fallback), c.Expected) << c.Text;
  }
  struct TInt {
    const char* Text;
    bool Ok;
    std::uint32_t Value;
  };
  // "-1" wraps to all 32 bits set, while 4294967296 is one more than 32 bits hold and is refused,
  // as are a prefix without digits and digits followed by letters.
  for (const TInt& c : std::initializer_list<TInt>{{"123", true, 123},
                                                   {"$FF", true, 0xFF},
                                                   {"0x20000000", true, 0x20000000},
                                                   {"0XfFfFfFfF", true, 0xFFFFFFFF},
                                                   {"-1", true, 0xFFFFFFFF},
                                                   {"4294967296", false, 0},
                                                   {"$", false, 0},
                                                   {"12ab", false, 0},
                                                   {"", false, 0}}) {
    std::uint32_t value = 0;
    EXPECT_EQ(ParseIniInteger(c.Text, value), c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(value, c.Value) << c.Text;
    }
  }
}

TEST(LogSettings, SectionsAndDefaults) {
  fs::path dir = FreshDir("settings");
  const std::string ini = (dir / "Pylox.ini").string();
  const std::string def = Native("/default/");
  const std::string tmpl = "mem()";

  // The ini file does not exist yet: a missing file means the defaults, not an error.
  TLogSettings none = ReadLogSettings(ini, "app", def, tmpl);
  EXPECT_FALSE(none.Enabled);
  EXPECT_EQ(none.LogDir, def);
  EXPECT_EQ(none.LogTypeMask, DEFAULT_LOG_TYPE_MASK);

  WriteText(ini, "[DEBUG]\nEnabled=False\nLogDir=  /from/debug  \nLogTypeMask=$FF\n"
                 "[app]\nenabled=true\nLogDir=\nConnections=pipe()\nLevel=3\n"
                 "[other]\nLogDir=/from/other\nLogTypeMask=0x10\nFlush=1\n"
                 "[junk]\nLogTypeMask=junk\n");
  // Asked for as "APP" though the section is [app], and "enabled" is written small: neither
  // section nor key names depend on case.
  TLogSettings app = ReadLogSettings(ini, "APP", def, tmpl);
  EXPECT_TRUE(app.Enabled) << "Enabled in the module's section alone switches it on";
  // The spaces around the value are gone and a delimiter is added, so a file name can be appended
  // directly.
  EXPECT_EQ(app.LogDir, std::string("/from/debug") + PLATFORM_PATH_DELIMITER)
      << "an empty module value leaves the DEBUG one";
  EXPECT_EQ(app.LogTypeMask, 0xFFu);
  EXPECT_EQ(app.Connections, "pipe()");
  EXPECT_EQ(app.Level, 3);

  TLogSettings other = ReadLogSettings(ini, "other", def, tmpl);
  EXPECT_FALSE(other.Enabled);
  EXPECT_EQ(other.LogDir, std::string("/from/other") + PLATFORM_PATH_DELIMITER);
  EXPECT_EQ(other.LogTypeMask, 0x10u);
  EXPECT_FALSE(other.Flush) << "read only when enabled";
  // 0xFF comes from [DEBUG], not from the built-in default: the module's value is laid over the
  // DEBUG result and is skipped when it cannot be read.
  EXPECT_EQ(ReadLogSettings(ini, "junk", def, tmpl).LogTypeMask, 0xFFu)
      << "an unreadable module value falls back to the DEBUG result";

  WriteText(ini, "[DEBUG]\nEnabled=1\nLogTypeMask=junk\n[other]\nEnabled=False\n");
  // The same file name with new content: the settings have to be read again on each call. With
  // junk in [DEBUG] itself, the built-in mask is what remains.
  TLogSettings debugOn = ReadLogSettings(ini, "other", def, tmpl);
  EXPECT_TRUE(debugOn.Enabled) << "on when either section says so";
  EXPECT_EQ(debugOn.LogTypeMask, DEFAULT_LOG_TYPE_MASK);
  EXPECT_EQ(debugOn.Connections, tmpl);
}

TEST(LogSettings, DirectoryAndKeyComeFromTheMachineSettings) {
  fs::path dir = FreshDir("registry");
  testing_support::MachineSettings settings(dir / "registry.ini");

  // Without settings: the folder of the module (this test program) and no key.
  std::string program = platform::ProgramPath();
  // The + 1 keeps the delimiter, as LogDirectory returns its path with one at the end.
  EXPECT_EQ(LogDirectory(), program.substr(0, program.rfind(PLATFORM_PATH_DELIMITER) + 1));
  EXPECT_NE(DefaultConnections().find("key=\"\""), std::string::npos);

  settings.Set("\\Software\\Ostrel Software",
               {{"DebugPath", dir.string()}, {"LogKey", "Quote\"d key"}});
  EXPECT_EQ(LogDirectory(), dir.string() + PLATFORM_PATH_DELIMITER);
  EXPECT_EQ(LogIniFileName(), dir.string() + PLATFORM_PATH_DELIMITER + "Tolvik.ini");
  std::string tmpl = DefaultConnections();
  // The key stands between quotes in the template, so its own quote is doubled: Quote"d becomes
  // Quote""d. The %s stays for InstanceConnections to fill.
  EXPECT_EQ(tmpl, "file(filename=\"%s.sil\",key=\"Quote\"\"d key\",encrypt=true,"
                  "maxsize=\"100MB\",maxparts=999999)");
  // Parsing undoes the doubling; if the two disagreed, the log would be encrypted with another key
  // than the one set.
  EXPECT_EQ(ParseConnections(tmpl).at(0).Option("key"), "Quote\"d key");
}

// --- file names and header -------------------------------------------------------------------

TEST(LogNames, BaseNamesOfProgramsAndLibraries) {
  // A program keeps its whole file name, since ".Agent" is no extension to cut off. A library
  // loses its ".so" and gets the program's name added, which keeps the logs of two programs using
  // it apart.
  EXPECT_EQ(LogFileBase(Native("/opt/s/Solvanta.Channels.Agent"),
                        Native("/opt/s/Solvanta.Channels.Agent")),
            "Solvanta.Channels.Agent");
  EXPECT_EQ(LogFileBase(Native("/opt/s/libSolvanta.Channels.so"), Native("/usr/bin/app")),
            "libSolvanta.Channels_app");
}

TEST(LogNames, TemplatesOfTheTwoInstances) {
  struct TCase {
    std::string Template;
    std::string Main;
    std::string Error;
  };
  const std::string stamp = "240307_090503";
  // %s becomes directory, base name and process id. With maxsize or rotate the name carries no
  // time and the error log ends in "-error"; without them the stamp is added and the ending is
  // "_error". A template without %s comes back unchanged for both instances.
  const TCase cases[] = {
      {"file(filename=\"%s.sil\",maxsize=\"100MB\")",
       "file(filename=\"/logs/base_1234.sil\","
       "maxsize=\"100MB\")",
       "file(filename=\"/logs/base_1234-error.sil\",maxsize=\"100MB\")"},
      {"file(filename=\"%s.sil\", rotate=daily)",
       "file(filename=\"/logs/base_1234.sil\", rotate=daily)",
       "file(filename=\"/logs/base_1234-error.sil\", rotate=daily)"},
      {"file(filename=\"%s.sil\")", "file(filename=\"/logs/base_1234_" + stamp + ".sil\")",
       "file(filename=\"/logs/base_1234_" + stamp + "_error.sil\")"},
      {"pipe(reconnect=true, reconnect.interval=1s)", "pipe(reconnect=true, reconnect.interval=1s)",
       "pipe(reconnect=true, reconnect.interval=1s)"},
      {"file(filename=\"fixed.sil\")", "file(filename=\"fixed.sil\")",
       "file(filename=\"fixed.sil\")"},
  };
  for (const TCase& c : cases) {
    auto [main, error] =
        InstanceConnections(c.Template, Native("/logs"), "base", 1234, SOME_MOMENT);
    EXPECT_EQ(main, Native(c.Main)) << c.Template;
    EXPECT_EQ(error, Native(c.Error)) << c.Template;
  }
  // Program first, then the library with its extension, then the stamp. When module and program
  // are the same path, the name appears once.
  EXPECT_EQ(FlushFileName(Native("/logs/"), Native("/usr/lib/libX.so"), Native("/usr/bin/app"),
                          SOME_MOMENT),
            Native("/logs/app_libX.so_" + stamp + ".sil"));
  EXPECT_EQ(
      FlushFileName(Native("/logs/"), Native("/usr/bin/app"), Native("/usr/bin/app"), SOME_MOMENT),
      Native("/logs/app_" + stamp + ".sil"));
}

TEST(LogNames, HeaderLines) {
  std::string program = platform::ProgramPath();
  auto lines = LogHeaderLines(program, program, SOME_MOMENT);
  // Must stop the test: the lines below are read by index without a further check.
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], "Exe.Name: " + program + " [v Unknown]");
  EXPECT_EQ(lines[1], "Lib.Name: " + program + " [v Unknown]");
  size_t i = 2;
  // How many parameters there are depends on how the tests were started, so they are stepped over;
  // from here on i walks through the lines in order.
  while (lines[i].rfind("Exe.Param[", 0) == 0)
    ++i;
  EXPECT_EQ(lines[i++], "Exe.ProcessId: " + std::to_string(platform::CurrentProcessId()));
  EXPECT_EQ(lines[i++], "Exe.CurrentDir: " + platform::CurrentDirectory());
  EXPECT_EQ(lines[i++], "Exe.StartTime: 2024-03-07 09:05:03.000");
  // The left side is evaluated first and moves i on, so i - 1 on the right is the same line again.
  EXPECT_TRUE(Matches(lines[i++], "Lib.Configuration: RELEASE") ||
              Matches(lines[i - 1], "Lib.Configuration: DEBUG"));
#ifdef _WIN32
  EXPECT_EQ(lines[i++], sizeof(void*) == 8 ? "Lib.Plaform: WIN64" : "Lib.Plaform: WIN32");
  EXPECT_EQ(lines[i++], "Windows.Platform: 2"); // VER_PLATFORM_WIN32_NT
  EXPECT_TRUE(Matches(lines[i++], "Windows.Version: v#.# Build #*"));
  EXPECT_TRUE(Matches(lines[i++], "Windows.ServicePack: #.#"));
  EXPECT_TRUE(Matches(lines[i++], "Windows.SuiteMask: #"));
  const std::string product = lines[i++];
  EXPECT_TRUE(product == "Windows.ProductType: NT WORKSTATION" ||
              product == "Windows.ProductType: DOMAIN CONTROLLER" ||
              product == "Windows.ProductType: NT SERVER")
      << product;
#else
  EXPECT_EQ(lines[i++], "Lib.Plaform: LINUX64");
  EXPECT_EQ(lines[i++], "Windows.Platform: Linux");
  EXPECT_TRUE(Matches(lines[i++], "Windows.Version: v#.# Build # *"));
#endif
  EXPECT_EQ(lines[i++].rfind("Env.Session.ConsoleId: ", 0), 0u);
  // This line may be absent, so i moves on just when it is there.
  if (lines[i].rfind("Env.Session.CurrentId: ", 0) == 0) ++i;
  EXPECT_EQ(lines[i++].rfind("Env.ComputerName: ", 0), 0u);
  EXPECT_EQ(lines[i++].rfind("Env.UserName: ", 0), 0u);
  EXPECT_EQ(lines[i++].rfind("Env.DesktopName: ", 0), 0u);
  // No line may follow. A new header line has to be added to this walk as well.
  EXPECT_EQ(i, lines.size());

  auto library = LogHeaderLines(Native("/usr/lib/libX.so"), program, SOME_MOMENT);
  EXPECT_EQ(library[2].rfind("Exe.ProcessId: ", 0), 0u) << "a library lists no parameters";
  EXPECT_EQ(library[4], "Lib.StartTime: 2024-03-07 09:05:03.000");
}

// --- connection templates --------------------------------------------------------------------

TEST(LogConnections, Parsing) {
  // Commas and parentheses inside quotes do not separate, spaces around names and values do not
  // count, and a doubled quote stands for one.
  auto parsed =
      ParseConnections(" file(filename=\"a,(b).sil\", Encrypt=true ,key=\"x\"\"y\"), mem( ), "
                       "pipe(reconnect=true, reconnect.interval=1s)");
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].Protocol, "file");
  EXPECT_EQ(parsed[0].Option("filename"), "a,(b).sil");
  // Written as Encrypt in the template: option names ignore case.
  EXPECT_TRUE(parsed[0].BoolOption("encrypt", false));
  EXPECT_EQ(parsed[0].Option("key"), "x\"y");
  EXPECT_EQ(parsed[1].Protocol, "mem");
  EXPECT_TRUE(parsed[1].Options.empty());
  EXPECT_EQ(ParseTimeSpanMs(parsed[2].Option("reconnect.interval")), 1000u);

  // In order: no closing parenthesis, no closing quote, no protocol, no comma between connections,
  // no option name.
  for (const char* bad : {"file(", "file(filename=\"x)", "(a=b)", "file(a=b) mem()", "file(=b)"}) {
    EXPECT_THROW(ParseConnections(bad), ELogConnection) << bad;
  }
  EXPECT_EQ(ParseByteSize("100MB"), 100u * 1024 * 1024);
  // A number without a unit counts in KB, so maxsize=1 in the tests below means 1024 bytes.
  EXPECT_EQ(ParseByteSize("16"), 16u * 1024);
  // The product is 2147483648, one more than a 32-bit int holds, hence the ull.
  EXPECT_EQ(ParseByteSize("2 gb"), 2ull * 1024 * 1024 * 1024);
  EXPECT_THROW(ParseByteSize("MB"), ELogConnection);
  EXPECT_THROW(ParseByteSize("10 parsecs"), ELogConnection);

  std::vector<std::string> failures;
  MakeKitLogger("t", "file(encrypt=true, filename=\"/tmp/x.sil\"), carrier(pigeon=1)", 0, 0,
                failures);
  EXPECT_EQ(failures.size(), 2u) << "no key, unknown protocol: each left out with its reason";
}

TEST(LogConnections, EncryptedFileReadsBackOnlyWithItsKey) {
  fs::path dir = FreshDir("encrypted");
  fs::path file = dir / "enc.sil";
  {
    // The block ends the logger before the file is read, so that nothing is left unwritten or
    // open.
    auto logger = Logger("file(filename=\"" + file.string() + "\", encrypt=true, key=\"k1\")");
    for (int i = 0; i < 5; ++i)
      logger->info("entry {}", i);
  }
  auto entries = ReadEncrypted(file, "k1");
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_NE(entries[0].find("[info] "), std::string::npos);
  EXPECT_NE(entries[4].find("entry 4\n"), std::string::npos);
  EXPECT_EQ(ReadText(file).find("entry"), std::string::npos) << "nothing in clear";
  EXPECT_THROW(ReadEncrypted(file, "k2"), EWrongLogKey);

  // A damaged record stops the reading there; the entries before it are intact.
  std::string bytes = ReadText(file);
  std::string damaged = bytes;
  // A record is a 4-byte length, the text, which encryption does not lengthen, and a 16-byte tag;
  // this sum is where the second record starts. Ten bytes further on lies text, so the length
  // stays readable and it is the tag that no longer fits.
  size_t firstRecord = LOG_HEADER_SIZE + 4 + entries[0].size() + 16;
  damaged[firstRecord + 10] ^= 0x01;
  WriteText(dir / "damaged.sil", damaged);
  std::ifstream in(dir / "damaged.sil", std::ios::binary);
  TEncryptedLogReader reader(in, "k1");
  std::string entry;
  ASSERT_TRUE(reader.Next(entry));
  EXPECT_EQ(entry, entries[0]);
  EXPECT_THROW(reader.Next(entry), ELogCrypto);

  // A file that ends inside its last record (a crash while writing) loses only that entry.
  WriteText(dir / "cut.sil", bytes.substr(0, bytes.size() - 7));
  bool truncated = false;
  auto cut = ReadEncrypted(dir / "cut.sil", "k1", &truncated);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(cut.size(), 4u);

  // Two files written with one key have different salts, so no key is shared.
  {
    auto logger =
        Logger("file(filename=\"" + (dir / "b.sil").string() + "\", encrypt=true, key=\"k1\")");
    logger->info("entry 0");
  }
  // Bytes 16 to 31 of the file hold the salt.
  EXPECT_NE(ReadText(dir / "b.sil").substr(16, 16), bytes.substr(16, 16));
}

TEST(LogConnections, FilesRollOverInPartsAndKeepTheNewest) {
  fs::path dir = FreshDir("parts");
  const std::string name = (dir / "r.sil").string();
  {
    auto logger = Logger("file(filename=\"" + name + "\", maxsize=1, maxparts=3)");
    for (int i = 0; i < 100; ++i)
      logger->info("entry {:03} {}", i, std::string(40, 'x'));
  }
  std::vector<int> parts;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    EXPECT_TRUE(Matches(n, "r.#.sil")) << n;
    EXPECT_LE(fs::file_size(e.path()), 1024u);
    // Cuts "r." and ".sil" off: "r.12.sil" has 8 characters, so 2 are taken from position 2, "12".
    parts.push_back(std::stoi(n.substr(2, n.size() - 6)));
  }
  // A directory is listed in no particular order.
  std::sort(parts.begin(), parts.end());
  ASSERT_EQ(parts.size(), 3u);
  // Three different numbers spanning 2 follow each other without a gap, so the older parts were
  // the ones deleted.
  EXPECT_EQ(parts[2] - parts[0], 2) << "the three newest parts";
  // About 100 bytes an entry, 10 entries a part.
  EXPECT_GE(parts[2], 9);
  std::string newest = TFileSink::PartName(name, static_cast<std::uint64_t>(parts[2]));
  EXPECT_NE(ReadText(newest).find("entry 099"), std::string::npos);

  // A new sink for the same name never writes into an existing part.
  auto again = Logger("file(filename=\"" + name + "\", maxsize=1, maxparts=3)");
  auto sink = std::dynamic_pointer_cast<TFileSink>(again->sinks().at(0));
  // The number goes on from the highest part on disk, so a restarted program adds a part and
  // leaves the old ones as they are.
  EXPECT_EQ(sink->CurrentFile(),
            TFileSink::PartName(name, static_cast<std::uint64_t>(parts[2] + 1)));
}

TEST(LogConnections, MemoryRingKeepsTheNewestEntriesAndDumpsThem) {
  fs::path dir = FreshDir("mem");
  auto logger = Logger("mem(maxsize=1)");
  for (int i = 0; i < 100; ++i)
    logger->info("entry {:03} {}", i, std::string(40, 'x'));
  auto memory = std::dynamic_pointer_cast<TMemorySink>(logger->sinks().at(0));
  auto entries = memory->Entries();
  // back() and front() below are undefined on an empty list, so the test must stop here.
  ASSERT_FALSE(entries.empty());
  size_t total = 0;
  for (auto& e : entries)
    total += e.size();
  EXPECT_LE(total, 1024u);
  EXPECT_NE(entries.back().find("entry 099"), std::string::npos);
  // The oldest entries make room: 100 of them need far more than the 1024 bytes allowed.
  EXPECT_EQ(entries.front().find("entry 000"), std::string::npos);

  EXPECT_EQ(memory->Dump((dir / "dump.sil").string()), entries.size());
  std::string dumped = ReadText(dir / "dump.sil");
  EXPECT_NE(dumped.find("entry 099"), std::string::npos);

  auto secret = Logger("mem(encrypt=true, key=\"k\")");
  secret->info("hidden");
  auto secretSink = std::dynamic_pointer_cast<TMemorySink>(secret->sinks().at(0));
  // The sink's key applies to the dump too, so what was held in memory does not reach the disk in
  // clear.
  secretSink->Dump((dir / "secret.sil").string());
  auto read = ReadEncrypted(dir / "secret.sil", "k");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_NE(read[0].find("hidden"), std::string::npos);
}

TEST(LogConnections, PipeReachesAListeningViewerAndIsSkippedOtherwise) {
  const std::string name = "logcfg-test-" + std::to_string(platform::CurrentProcessId());
  // Nothing listens: entries are dropped without an error.
  auto absent = Logger("pipe(pipename=" + name + ")");
  absent->info("nobody hears this");

  platform::TLocalSocketServer viewer;
  // Must come before the second logger writes, as entries without a listener are dropped, not kept
  // for later.
  viewer.Listen(name);
  auto logger = Logger("pipe(pipename=" + name + ", reconnect=true, reconnect.interval=0)");
  logger->info("hello viewer");
  std::string received;
  // The entry may take several calls to arrive. The loop stops at its line break, and after 50
  // rounds it gives up, so a lost entry fails the test instead of hanging it.
  for (int i = 0; i < 50 && received.find("hello viewer\n") == std::string::npos; ++i)
    viewer.Receive(received, 100);
  EXPECT_NE(received.find("[info] "), std::string::npos);
  EXPECT_NE(received.find("hello viewer\n"), std::string::npos);
}

TEST(LogConnections, LevelsFilterEntries) {
  // Entries below 3 are dropped, and trace entries carry the second number, 2, so they are dropped
  // as well; warning and error remain.
  auto logger = Logger("mem()", 3, 2);
  auto memory = std::dynamic_pointer_cast<TMemorySink>(logger->sinks().at(0));
  logger->debug("a debug entry");
  logger->info("a message");
  logger->trace("a method marker");
  logger->warn("a warning");
  logger->error("an error");
  auto entries = memory->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].find("a warning"), std::string::npos);

  // The limit falls to 2 and trace now carries 4, so it passes while debug is still too low: two
  // old entries and one new make three.
  logger->SetLevels(2, 4); // markers now carry level 4
  logger->trace("a method marker");
  logger->debug("a debug entry");
  EXPECT_EQ(memory->Entries().size(), 3u);
  EXPECT_NE(memory->Entries().back().find("a method marker"), std::string::npos);
}
