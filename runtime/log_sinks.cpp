/*
 * Turns a connection template into a logger whose sinks write to files, memory or a local socket.
 * MakeKitLogger has TParser read the template and builds one sink for each connection it can make;
 * the reasons for the others go into the failures list. An entry first passes the level filter in
 * TKitLogger::sink_it_, then reaches the sinks, where spdlog's base_sink takes the sink's mutex
 * before calling sink_it_. The sinks do their own formatting, and the file sink decides before
 * writing whether a new part must begin. Part numbers are not stored: a new file sink works them
 * out from the names in the folder.
 */
#include "runtime/log_sinks.h"

#include "platform/system_info.h"
#include "runtime/format.h"

#include <spdlog/pattern_formatter.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace tolvik {

namespace {

constexpr const char* ENTRY_PATTERN = "%Y-%m-%d %H:%M:%S.%e [%l] [%t] %v";
constexpr std::uint64_t DEFAULT_MEMORY_SIZE = 2048 * 1024;

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, so each byte goes in as unsigned char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  size_t first = s.find_first_not_of(" \t\r\n");
  // With nothing but blanks there is no first character to keep, and substr would throw on npos.
  if (first == std::string::npos) return {};
  size_t last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

bool AllDigits(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Splits "number unit" into its parts; throws when the number is missing.
std::pair<std::uint64_t, std::string> NumberAndUnit(const std::string& text) {
  std::string t = Trim(text);
  size_t i = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
    ++i;
  // Eighteen digits always fit in 64 bits, so stoull below cannot overflow. The rest of the text
  // is returned as the unit unchecked: "100 MB" gives 100 and "mb", while "1.5mb" gives 1 and
  // ".5mb", which the callers reject.
  if (i == 0 || i > 18) throw ELogConnection("Unreadable number \"" + text + "\"");
  return {std::stoull(t.substr(0, i)), Lower(Trim(t.substr(i)))};
}

// Each parsing step starts at FPos and leaves it just after what it consumed. The first mismatch
// throws through Fail, so a partial list is never returned. For "mem(maxsize=2048), pipe()" Parse
// calls Connection twice and gets "mem" with one option and "pipe" with none.
class TParser {
public:
  explicit TParser(const std::string& text) : FText(text) {}

  std::vector<TConnection> Parse() {
    std::vector<TConnection> out;
    SkipSpace();
    while (FPos < FText.size()) {
      out.push_back(Connection());
      SkipSpace();
      // A comma is demanded only when more text follows, and the text may end right after it:
      // "mem()," is one connection. Blank text gives an empty list.
      if (FPos < FText.size()) {
        Expect(',');
        SkipSpace();
      }
    }
    return out;
  }

private:
  TConnection Connection() {
    TConnection c;
    size_t start = FPos;
    while (FPos < FText.size() &&
           (std::isalnum(static_cast<unsigned char>(FText[FPos])) || FText[FPos] == '_')) {
      ++FPos;
    }
    c.Protocol = Lower(FText.substr(start, FPos - start));
    if (c.Protocol.empty()) Fail("a protocol name");
    SkipSpace();
    Expect('(');
    SkipSpace();
    // Empty parentheses need their own exit, because the loop below insists on an option name.
    if (Peek() == ')') {
      ++FPos;
      return c;
    }
    for (;;) {
      SkipSpace();
      size_t keyStart = FPos;
      while (FPos < FText.size() && FText[FPos] != '=' && FText[FPos] != ',' &&
             FText[FPos] != ')') {
        ++FPos;
      }
      std::string key = Lower(Trim(FText.substr(keyStart, FPos - keyStart)));
      // Reached with an empty key after a trailing comma too, so "mem(maxsize=1,)" is an error,
      // unlike a trailing comma between connections.
      if (key.empty()) Fail("an option name");
      Expect('=');
      SkipSpace();
      c.Options.emplace_back(key, Value());
      SkipSpace();
      if (Peek() == ',') {
        ++FPos;
        continue;
      }
      Expect(')');
      return c;
    }
  }

  // A quoted value is kept exactly, with its blanks, commas and parentheses; "a""b" becomes a"b.
  // An unquoted one ends at the next comma or closing parenthesis, is trimmed and may be empty.
  std::string Value() {
    if (Peek() == '"') {
      ++FPos;
      std::string value;
      while (FPos < FText.size()) {
        char c = FText[FPos++];
        if (c != '"') {
          value += c;
        } else if (Peek() == '"') { // a doubled quote stands for one
          value += '"';
          ++FPos;
        } else {
          return value;
        }
      }
      Fail("a closing quote");
    }
    size_t start = FPos;
    while (FPos < FText.size() && FText[FPos] != ',' && FText[FPos] != ')')
      ++FPos;
    return Trim(FText.substr(start, FPos - start));
  }

  // The '\0' at the end of the text matches nothing Expect asks for, so input that stops early
  // fails like any other mismatch: "mem" reports '(' expected at position 4.
  char Peek() const { return FPos < FText.size() ? FText[FPos] : '\0'; }
  void SkipSpace() {
    while (FPos < FText.size() && std::isspace(static_cast<unsigned char>(FText[FPos])))
      ++FPos;
  }
  void Expect(char c) {
    if (Peek() != c) Fail(std::string("'") + c + "'");
    ++FPos;
  }
  [[noreturn]] void Fail(const std::string& wanted) {
    throw ELogConnection(Format("Connections: %s expected at position %zu of \"%s\"",
                                wanted.c_str(), FPos + 1, FText.c_str()));
  }

  // A reference, not a copy: the text must outlive the parser. ParseConnections uses the parser as
  // a temporary within one expression, which keeps to this.
  const std::string& FText;
  size_t FPos = 0;
};

// The result includes the line feed that the formatter appends, so sizes taken from it count that
// byte. The pattern formatter caches time fields between calls; callers therefore run it under the
// sink's mutex.
std::string FormatEntry(const std::unique_ptr<spdlog::formatter>& formatter,
                        const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buffer;
  formatter->format(msg, buffer);
  return std::string(buffer.data(), buffer.size());
}

// Maps spdlog's levels to the kit's numbers. Trace has no number of its own and takes the caller's
// default level; values outside the six named levels rank above critical.
int KitLevelOf(spdlog::level::level_enum level, int defaultLevel) {
  switch (level) {
  case spdlog::level::trace:
    return defaultLevel; // method, thread and process markers
  case spdlog::level::debug:
    return 0;
  case spdlog::level::info:
    return 2;
  case spdlog::level::warn:
    return 3;
  case spdlog::level::err:
    return 4;
  case spdlog::level::critical:
    return 5;
  default:
    return 6;
  }
}

struct TPathParts {
  std::filesystem::path Folder;
  std::string Stem;
  std::string Extension;
};

// Only the last dot starts the extension: "logs/app.v1.sil" splits into "logs", "app.v1" and
// ".sil".
TPathParts SplitName(const std::string& filename) {
  std::filesystem::path path(filename);
  TPathParts parts;
  parts.Folder = path.parent_path();
  parts.Stem = path.stem().string();
  parts.Extension = path.extension().string();
  return parts;
}

// Part numbers of the existing parts of filename.
std::vector<std::uint64_t> ExistingParts(const std::string& filename) {
  TPathParts parts = SplitName(filename);
  std::string first = parts.Stem + parts.Extension;
  std::vector<std::uint64_t> found;
  std::error_code ec;
  // A bare file name has an empty parent path, which cannot be listed, so the current directory
  // stands in.
  std::filesystem::path folder = parts.Folder.empty() ? "." : parts.Folder;
  // The error_code forms do not throw: a missing folder gives an empty result, and an error midway
  // ends the scan with what was found so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == first) {
      found.push_back(1);
      continue;
    }
    std::string head = parts.Stem + ".";
    // The length test leaves at least one character for the number and keeps the subtraction below
    // from wrapping. For "app.sil", "app.2.sil" has 9 characters against 4 + 4, so "2" remains.
    if (name.size() <= head.size() + parts.Extension.size() || name.rfind(head, 0) != 0 ||
        name.compare(name.size() - parts.Extension.size(), parts.Extension.size(),
                     parts.Extension) != 0) {
      continue;
    }
    std::string number =
        name.substr(head.size(), name.size() - head.size() - parts.Extension.size());
    // PartName writes no leading zeros, so "app.02.sil" is not one of its parts; counting it as 2
    // would point at app.2.sil instead. Fewer than 19 digits keeps stoull in range.
    if (AllDigits(number) && number.size() < 19 && number[0] != '0') {
      found.push_back(std::stoull(number));
    }
  }
  return found;
}

} // namespace

// --- templates -------------------------------------------------------------------------------

bool TConnection::Has(const std::string& name) const {
  return std::any_of(Options.begin(), Options.end(),
                     [&](const auto& o) { return o.first == name; });
}

std::string TConnection::Option(const std::string& name, const std::string& fallback) const {
  // The last of repeated options wins.
  for (auto it = Options.rbegin(); it != Options.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return fallback;
}

bool TConnection::BoolOption(const std::string& name, bool fallback) const {
  // The fallback serves only an absent option. One that is present but empty or misspelt throws
  // below.
  if (!Has(name)) return fallback;
  std::string v = Lower(Option(name));
  if (v == "true" || v == "yes" || v == "1") return true;
  if (v == "false" || v == "no" || v == "0") return false;
  throw ELogConnection("Option " + name + ": \"" + v + "\" is not a boolean");
}

std::vector<TConnection> ParseConnections(const std::string& text) {
  return TParser(text).Parse();
}

std::uint64_t ParseByteSize(const std::string& text) {
  auto [number, unit] = NumberAndUnit(text);
  // "2048" gives 2,097,152 bytes and "2048b" gives 2048.
  if (unit.empty() || unit == "kb") return number * 1024;
  if (unit == "mb") return number * 1024 * 1024;
  if (unit == "gb") return number * 1024 * 1024 * 1024;
  if (unit == "b") return number;
  throw ELogConnection("Unreadable size \"" + text + "\"");
}

std::uint64_t ParseTimeSpanMs(const std::string& text) {
  auto [number, unit] = NumberAndUnit(text);
  // "m" means minutes and "ms" milliseconds: "2m" gives 120000, "2ms" gives 2.
  if (unit.empty() || unit == "ms") return number;
  if (unit == "s") return number * 1000;
  if (unit == "m") return number * 60 * 1000;
  if (unit == "h") return number * 3600 * 1000;
  if (unit == "d") return number * 24 * 3600 * 1000;
  throw ELogConnection("Unreadable time span \"" + text + "\"");
}

// --- TKitLogger ------------------------------------------------------------------------------

TKitLogger::TKitLogger(std::string name, std::vector<spdlog::sink_ptr> sinks, int level,
                       int defaultLevel)
    : spdlog::logger(std::move(name), sinks.begin(), sinks.end()), FLevel(level),
      FDefaultLevel(defaultLevel) {
  // spdlog's own level check must let everything through, since the kit's filter in sink_it_ can
  // rank trace entries higher than debug ones.
  set_level(spdlog::level::trace);
  // An entry ends with a line feed on every system (spdlog's default is CR LF on Windows): a log
  // written on Windows reads the same as one written on Linux.
  set_formatter(std::make_unique<spdlog::pattern_formatter>(
      ENTRY_PATTERN, spdlog::pattern_time_type::local, std::string("\n")));
}

void TKitLogger::SetLevels(int level, int defaultLevel) {
  FLevel = level;
  FDefaultLevel = defaultLevel;
}

void TKitLogger::sink_it_(const spdlog::details::log_msg& msg) {
  if (KitLevelOf(msg.level, FDefaultLevel.load()) < FLevel.load()) return;
  spdlog::logger::sink_it_(msg);
}

std::shared_ptr<TKitLogger> MakeKitLogger(const std::string& name, const std::string& connections,
                                          int level, int defaultLevel,
                                          std::vector<std::string>& failures) {
  std::vector<spdlog::sink_ptr> sinks;
  std::vector<TConnection> parsed;
  try {
    parsed = ParseConnections(connections);
  } catch (const std::exception& e) {
    // parsed is still empty here, so one syntax error costs all connections of the template, even
    // those before it. The caller still gets a logger, one without sinks.
    failures.push_back(e.what());
  }
  for (const TConnection& c : parsed) {
    try {
      if (c.Protocol == "file" || c.Protocol == "text") {
        sinks.push_back(std::make_shared<TFileSink>(c));
      } else if (c.Protocol == "mem") {
        sinks.push_back(std::make_shared<TMemorySink>(c));
      } else if (c.Protocol == "pipe") {
        sinks.push_back(std::make_shared<TPipeSink>(c));
      } else {
        // Thrown inside the loop's try, so an unknown protocol is recorded like a failed
        // constructor and the remaining connections are still made.
        throw ELogConnection("Unknown protocol \"" + c.Protocol + "\"");
      }
    } catch (const std::exception& e) {
      failures.push_back(c.Protocol + ": " + e.what());
    }
  }
  return std::make_shared<TKitLogger>(name, std::move(sinks), level, defaultLevel);
}

// --- TFileSink -------------------------------------------------------------------------------

TFileSink::TFileSink(const TConnection& connection)
    : FFilename(connection.Option("filename", "log.sil")),
      FEncrypt(connection.BoolOption("encrypt", false)), FKey(connection.Option("key")) {
  if (FFilename.empty()) throw ELogConnection("Empty file name");
  if (FEncrypt && FKey.empty()) throw ELogConnection("An encrypted log needs a key");
  if (connection.Has("maxsize")) FMaxSize = ParseByteSize(connection.Option("maxsize"));
  if (connection.Has("maxparts")) {
    std::string parts = Trim(connection.Option("maxparts"));
    // Rejecting signs and more than 18 digits here means stoull below cannot fail. Zero is
    // accepted and means no limit.
    if (!AllDigits(parts) || parts.size() > 18) {
      throw ELogConnection("Unreadable maxparts \"" + parts + "\"");
    }
    FMaxParts = std::stoull(parts);
  }
  FRotate = Lower(connection.Option("rotate"));
  if (FRotate == "none") FRotate.clear();
  if (!FRotate.empty() && FRotate != "hourly" && FRotate != "daily" && FRotate != "weekly" &&
      FRotate != "monthly") {
    throw ELogConnection("Unknown rotate \"" + FRotate + "\"");
  }
  std::filesystem::path folder = std::filesystem::path(FFilename).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    // This overload reports through ec instead of throwing, so construction goes on to OpenPart
    // whatever the outcome.
    std::filesystem::create_directories(folder, ec);
  }
  std::vector<std::uint64_t> parts = ExistingParts(FFilename);
  // Gaps are not filled: with parts 1 and 3 present the sink starts part 4. With none it starts
  // part 1, the configured name.
  std::uint64_t highest = parts.empty() ? 0 : *std::max_element(parts.begin(), parts.end());
  OpenPart(highest + 1);
}

std::string TFileSink::PartName(const std::string& filename, std::uint64_t part) {
  if (part <= 1) return filename;
  TPathParts parts = SplitName(filename);
  std::string name = parts.Stem + "." + std::to_string(part) + parts.Extension;
  return (parts.Folder / name).string();
}

std::string TFileSink::CurrentFile() {
  // OpenPart changes FCurrent under this mutex while logging. The mutex is not recursive, so code
  // already running inside sink_it_ must not call this.
  std::lock_guard lock(mutex_);
  return FCurrent;
}

// Keys are only compared for equality, so a key needs no more than to stay the same within a
// period and change with the next.
std::string TFileSink::PeriodKey() const {
  if (FRotate.empty()) return {};
  platform::TLocalTime t = platform::LocalTimeOf(std::chrono::system_clock::now());
  if (FRotate == "hourly") return Format("%04d%02d%02d%02d", t.Year, t.Month, t.Day, t.Hour);
  if (FRotate == "daily") return Format("%04d%02d%02d", t.Year, t.Month, t.Day);
  if (FRotate == "weekly") {
    // Weeks begin on Monday: the key is the date of that Monday's day of the year.
    int daysSinceMonday = (t.WeekDay + 6) % 7;
    return Format("%04d-%03d", t.Year, t.YearDay - daysSinceMonday);
  }
  return Format("%04d%02d", t.Year, t.Month);
}

void TFileSink::OpenPart(std::uint64_t part) {
  FFile.Close();
  FWriter.reset();
  FPart = part;
  FCurrent = PartName(FFilename, part);
  FFile.Open(FCurrent);
  if (FEncrypt) {
    // Each part gets a writer of its own, and its header must go in before any record because it
    // carries the salt of that writer's key.
    FWriter = std::make_unique<TEncryptedLogWriter>(FKey);
    FFile.Write(FWriter->Header().data(), FWriter->Header().size());
  }
  FPeriod = PeriodKey();
  if (FMaxParts > 0 && part > FMaxParts) {
    for (std::uint64_t old : ExistingParts(FFilename)) {
      // Keeps the newest FMaxParts numbers, the new part included: with a limit of 10, opening
      // part 12 removes 1 and 2 and leaves 3 to 12. Removal failures are ignored.
      if (old + FMaxParts <= part) {
        std::error_code ec;
        std::filesystem::remove(PartName(FFilename, old), ec);
      }
    }
  }
}

void TFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string line = FormatEntry(formatter_, msg);
  // The period comes from the clock at the time of writing, not from the entry. Nothing rotates
  // without an entry, so several idle days lead to one new part, not one per day.
  if (!FRotate.empty() && PeriodKey() != FPeriod) OpenPart(FPart + 1);
  const std::uint64_t start = FEncrypt ? LOG_HEADER_SIZE : 0;
  const std::uint64_t expected = line.size() + (FEncrypt ? 20 : 0);
  // A part that holds no entry yet takes one of any size; otherwise an oversized entry would leave
  // an empty part behind. With a limit of 1024 and encryption, a 10-byte line at size 1000 counts
  // as 30 and opens a new part.
  if (FMaxSize > 0 && FFile.Size() > start && FFile.Size() + expected > FMaxSize) {
    OpenPart(FPart + 1);
  }
  if (FEncrypt) {
    std::string record = FWriter->Seal(line);
    FFile.Write(record.data(), record.size());
  } else {
    FFile.Write(line.data(), line.size());
  }
}

// --- TMemorySink -----------------------------------------------------------------------------

TMemorySink::TMemorySink(const TConnection& connection)
    : FMaxSize(connection.Has("maxsize") ? ParseByteSize(connection.Option("maxsize"))
                                         : DEFAULT_MEMORY_SIZE),
      FEncrypt(connection.BoolOption("encrypt", false)), FKey(connection.Option("key")) {
  if (FEncrypt && FKey.empty()) throw ELogConnection("An encrypted log needs a key");
}

void TMemorySink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string line = FormatEntry(formatter_, msg);
  FSize += line.size();
  FEntries.push_back(std::move(line));
  // FSize is the sum of the kept lines. With a limit of 1024, adding 500 bytes to 600 drops the
  // 600. An entry larger than the limit is itself dropped, leaving the list empty.
  while (FSize > FMaxSize && !FEntries.empty()) {
    FSize -= FEntries.front().size();
    FEntries.pop_front();
  }
}

std::vector<std::string> TMemorySink::Entries() {
  std::lock_guard lock(mutex_);
  return {FEntries.begin(), FEntries.end()};
}

std::size_t TMemorySink::Dump(const std::string& path) {
  // Works on a copy, so the mutex is released before the file is written and logging can continue.
  // The entries stay in memory, and an empty list creates no file.
  std::vector<std::string> entries = Entries();
  if (entries.empty()) return 0;
  platform::TAppendFile file;
  file.Open(path);
  std::unique_ptr<TEncryptedLogWriter> writer;
  if (FEncrypt) {
    writer = std::make_unique<TEncryptedLogWriter>(FKey);
    file.Write(writer->Header().data(), writer->Header().size());
  }
  for (const std::string& line : entries) {
    if (writer) {
      std::string record = writer->Seal(line);
      file.Write(record.data(), record.size());
    } else {
      file.Write(line.data(), line.size());
    }
  }
  return entries.size();
}

// --- TPipeSink -------------------------------------------------------------------------------

TPipeSink::TPipeSink(const TConnection& connection)
    : FPipeName(connection.Option("pipename", "solvanta")),
      FReconnect(connection.BoolOption("reconnect", false)),
      FInterval(connection.Has("reconnect.interval")
                    ? ParseTimeSpanMs(connection.Option("reconnect.interval"))
                    : 0) {
  if (platform::LocalSocketPath(FPipeName).empty()) {
    throw ELogConnection("Unusable pipe name \"" + FPipeName + "\"");
  }
  // The result is ignored on purpose of the design: a sink without a listener is still valid and
  // drops its entries.
  FClient.Connect(FPipeName);
  FNextAttempt = std::chrono::steady_clock::now() + FInterval;
}

void TPipeSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!FClient.Connected()) {
    auto now = std::chrono::steady_clock::now();
    if (!FReconnect || now < FNextAttempt) return;
    // Set before the attempt, so failed attempts are spaced by the interval too. With an interval
    // of 0 each entry tries again. Entries met while disconnected are dropped, not queued.
    FNextAttempt = now + FInterval;
    if (!FClient.Connect(FPipeName)) return;
  }
  std::string line = FormatEntry(formatter_, msg);
  FClient.Send(line.data(), line.size());
}

} // namespace tolvik
