/*
 * Turns the arguments of solvanta-print into a TOptions and works out what a print job needs
 * besides the file's bytes: its document type, its title and the session data for the channel.
 * ParseOptions reads the arguments in one pass, then checks which of them may stand together, and
 * reports a refusal by throwing EUsage with the text for the user. GuessDocumentType decides by
 * the first bytes of a file and, for a ZIP, by the names in its central directory. File names
 * travel as UTF-8 strings and become paths only through FilePath, with Utf8Name as the way back.
 * The functions keep no state between calls.
 */
#include "tools/print_client_options.h"

#include "print/messages.h"
#include "runtime/translate.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace solvanta::print_client {

namespace {

namespace fs = std::filesystem;
using namespace solvanta::print;
using tolvik::FillIn;
using tolvik::Tr;

// Serves both directions, name to type and type to name. No type here may have the value 0,
// because DocumentTypeOfName returns 0 for a name it does not find.
constexpr std::array<std::pair<const char*, std::int32_t>, 5> kTypeNames{{
    {"raw", PRINT_TYPE_RAW},
    {"bitmap", PRINT_TYPE_BITMAP},
    {"xps", PRINT_TYPE_XPS},
    {"pdf", PRINT_TYPE_PDF},
    {"direct", PRINT_TYPE_DIRECT},
}};

// Changes A to Z only, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// through unharmed.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return text;
}

// The length is compared first because the subtraction is unsigned and would wrap for a text
// shorter than the tail.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A whole decimal number within [low, high], with an optional K or M (binary) multiplier when
// `withUnit`.
std::size_t ParseCount(const std::string& option, const std::string& text, std::size_t low,
                       std::size_t high, bool withUnit) {
  // The digits are counted by hand because std::stoull would also take leading blanks and a sign;
  // "-5" has no leading digit and is refused below.
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
    ++digits;
  std::size_t multiplier = 1;
  // Whatever follows the digits must be a known unit or nothing. Any other rest, or a unit where
  // none is allowed, sets `digits` to 0 and so ends in the same error as a missing number: "5s"
  // for --timeout, for example.
  const std::string unit = Lower(text.substr(digits));
  if (withUnit && (unit == "k" || unit == "kib"))
    multiplier = 1024;
  else if (withUnit && (unit == "m" || unit == "mib"))
    multiplier = 1024 * 1024;
  else if (!unit.empty())
    digits = 0;
  // Twelve digits at most keep both the conversion and the product within 64 bits: 999999999999
  // times 1048576 is about 1.05e18. This has to come before the range check, which an overflowed
  // product could pass.
  if (digits == 0 || digits > 12)
    throw EUsage(FillIn(Tr("%1 needs a whole number, not \"%2\""), {option, text}));
  // "1M" gives 1 * 1048576. The limits are compared with the value after the multiplier, in bytes.
  const std::size_t value = std::stoull(text.substr(0, digits)) * multiplier;
  if (value < low || value > high)
    throw EUsage(FillIn(Tr("%1 must be between %2 and %3, not %4"),
                        {option, std::to_string(low), std::to_string(high), text}));
  return value;
}

// Builds the number from single bytes, so neither the machine's byte order nor the alignment of
// `p` matters. The caller makes sure that two bytes are there, or four for Le32.
std::uint32_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}
// The bytes 50 4B 05 06 give 0x4B50 and 0x0605, together 0x06054b50.
std::uint32_t Le32(const std::uint8_t* p) {
  return Le16(p) | Le16(p + 2) << 16;
}

// Returns fewer bytes than asked for when the file ends early or cannot be read, so callers check
// the size of the result before they index into it.
std::vector<std::uint8_t> ReadAt(std::ifstream& in, std::uint64_t offset, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // An earlier short read leaves the stream in a failed state, in which the seek and the read
  // would do nothing.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(in ? count : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// Whether the ZIP file's central directory names a part of an XPS document: a fixed document
// sequence, a fixed document or a fixed page.
bool ZipHasXpsParts(std::ifstream& in, std::uint64_t size) {
  // The end-of-central-directory record: 22 bytes plus a comment of up to 64 KiB, at the end.
  const std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
  // tailSize is never more than the file's size, so the offset cannot wrap; a small file is read
  // whole.
  const std::vector<std::uint8_t> tail = ReadAt(in, size - tailSize, tailSize);
  if (tail.size() < 22) return false;
  // Searches backwards from the last place where a whole record fits. `end` starts one higher
  // because the loop lowers it before each look: a tail of 22 bytes starts at 1 and looks at 0.
  // When nothing matches, the last test lowers 0 once more and leaves the wrapped value checked
  // below.
  std::size_t end = tail.size() - 22 + 1;
  while (end-- > 0)
    if (Le32(&tail[end]) == 0x06054b50) break;
  if (end == static_cast<std::size_t>(-1)) return false;
  // The search began 22 bytes before the end of the tail, so both fields lie inside it.
  const std::uint32_t directorySize = Le32(&tail[end + 12]);
  const std::uint32_t directoryOffset = Le32(&tail[end + 16]);
  // A directory larger than this is no document package worth the look.
  constexpr std::uint32_t kMaxDirectory = 16 * 1024 * 1024;
  // The sum is made in 64 bits because two 32-bit values could wrap and seem to fit. Past this
  // check the directory read next is at most 16 MiB and lies within the file's size.
  if (directorySize > kMaxDirectory || std::uint64_t{directoryOffset} + directorySize > size)
    return false;
  const std::vector<std::uint8_t> directory = ReadAt(in, directoryOffset, directorySize);
  // Each record has 46 fixed bytes followed by a name, an extra field and a comment, whose lengths
  // stand at bytes 28, 30 and 32. `at` grows by at least 46 each time, so the loop ends whatever
  // the lengths say.
  for (std::size_t at = 0; at + 46 <= directory.size();) {
    if (Le32(&directory[at]) != 0x02014b50) break;
    const std::size_t nameLength = Le16(&directory[at + 28]);
    const std::size_t next =
        at + 46 + nameLength + Le16(&directory[at + 30]) + Le16(&directory[at + 32]);
    // The name's length comes from the file and may reach past the directory, so it is checked
    // before the name is copied.
    if (at + 46 + nameLength > directory.size()) break;
    // Lower case makes "DOCUMENTS/1/PAGES/1.FPAGE" count as a fixed page too.
    const std::string name =
        Lower(std::string(reinterpret_cast<const char*>(&directory[at + 46]), nameLength));
    if (EndsWith(name, ".fdseq") || EndsWith(name, ".fdoc") || EndsWith(name, ".fpage"))
      return true;
    at = next;
  }
  // A directory that breaks off or holds a foreign signature also ends here, and the caller then
  // treats the file as raw.
  return false;
}

bool IsBmp(const std::vector<std::uint8_t>& head) {
  // "BM" alone is too weak (text may begin so): the DIB header that follows has one of the
  // known sizes.
  if (head.size() < 18 || head[0] != 'B' || head[1] != 'M') return false;
  // Bytes 14 to 17, hence the minimum of 18 above. In the text "BM sales report, second quarter"
  // they are "t, s", which reads as 0x73202C74 and matches none of the sizes.
  const std::uint32_t dib = Le32(&head[14]);
  return dib == 12 || dib == 40 || dib == 52 || dib == 56 || dib == 64 || dib == 108 || dib == 124;
}

// The size is checked first because std::equal reads as many bytes from `head` as `magic` has.
bool StartsWith(const std::vector<std::uint8_t>& head, std::initializer_list<std::uint8_t> magic) {
  return head.size() >= magic.size() && std::equal(magic.begin(), magic.end(), head.begin());
}

} // namespace

// The match is exact, so "PDF" in capitals is not found and gives 0.
std::int32_t DocumentTypeOfName(const std::string& name) {
  for (const auto& [text, type] : kTypeNames)
    if (name == text) return type;
  return 0;
}

// The result points at a string literal and stays valid; the caller has nothing to free.
const char* NameOfDocumentType(std::int32_t type) {
  for (const auto& [text, value] : kTypeNames)
    if (value == type) return text;
  return "unknown";
}

// An option given twice keeps its last value, except that a second query is refused. `queries` and
// `printOnly` remember the options in the order they came, so that the checks after the loop can
// name them.
TOptions ParseOptions(const std::vector<std::string>& args) {
  TOptions options;
  std::vector<std::string> queries;
  std::vector<std::string> printOnly;
  bool filesOnly = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // An empty argument counts as a file name. "-" is refused even after "--", because this test
    // comes before the one for filesOnly can let it through.
    if (filesOnly || arg.empty() || arg[0] != '-' || arg == "-") {
      if (arg == "-") throw EUsage(Tr("reading from standard input is not supported; name a FILE"));
      options.Files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      filesOnly = true;
      continue;
    }
    // --name=value and --name value are the same.
    std::string value;
    bool inlineValue = false;
    if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    // Moves `i` past the value, so a branch may call it only once. The next argument is taken
    // whatever it looks like: "--printer --json" names a printer "--json".
    const auto takeValue = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) throw EUsage(FillIn(Tr("%1 needs a value"), {arg}));
      return args[++i];
    };
    const auto flag = [&] {
      if (inlineValue) throw EUsage(FillIn(Tr("%1 takes no value"), {arg}));
    };
    // Returns before the checks at the end, so help needs no file. An error in an argument before
    // it is still reported first.
    if (arg == "--help" || arg == "-h") {
      flag();
      options.Command = TCommand::Help;
      return options;
    } else if (arg == "--list" || arg == "--info" || arg == "--status" || arg == "--settings") {
      // A later query overwrites Command, which does no harm because more than one query is
      // refused after the loop, even the same one twice.
      flag();
      queries.push_back(arg);
      options.Command = arg == "--list"     ? TCommand::List
                        : arg == "--info"   ? TCommand::Info
                        : arg == "--status" ? TCommand::Status
                                            : TCommand::Settings;
    } else if (arg == "--use") {
      options.UseName = takeValue();
      if (options.UseName.empty()) throw EUsage(Tr("--use needs a printer name"));
      queries.push_back(arg);
      options.Command = TCommand::Use;
    } else if (arg == "--json") {
      flag();
      options.Json = true;
    } else if (arg == "--printer") {
      options.Printer = takeValue();
      printOnly.push_back(arg);
    } else if (arg == "--type") {
      const std::string name = takeValue();
      // 0 is the table's answer for an unknown name, such as "postscript".
      options.DocumentType = DocumentTypeOfName(name);
      if (options.DocumentType == 0)
        throw EUsage(
            FillIn(Tr("--type must be raw, bitmap, xps, pdf or direct, not \"%1\""), {name}));
      printOnly.push_back(arg);
    } else if (arg == "--title") {
      options.Title = takeValue();
      printOnly.push_back(arg);
    } else if (arg == "--chunk") {
      options.Chunk = ParseCount(arg, takeValue(), 1, kMaxChunk, true);
      printOnly.push_back(arg);
    } else if (arg == "--timeout") {
      // The upper limit of 86400 fits an int. The option is not added to printOnly, so it may be
      // used with a query as well.
      options.TimeoutSeconds = static_cast<int>(ParseCount(arg, takeValue(), 1, 86400, false));
    } else if (arg == "--session") {
      options.SessionId = takeValue();
      // SessionDataText reads an empty identifier as not given, so without this check the option
      // would be dropped silently. The same holds for --url.
      if (options.SessionId.empty()) throw EUsage(Tr("--session needs a session identifier"));
    } else if (arg == "--url") {
      options.Url = takeValue();
      if (options.Url.empty()) throw EUsage(Tr("--url needs an address"));
    } else {
      throw EUsage(FillIn(Tr("unknown option %1"), {arg}));
    }
  }
  // These checks wait until every argument is read, so the order on the command line makes no
  // difference: a title before --settings is refused like one after it.
  if (queries.size() > 1)
    throw EUsage(FillIn(Tr("%1 and %2 cannot be asked together; choose one of --list, --info, "
                           "--status, --settings, --use"),
                        {queries[0], queries[1]}));
  if (!queries.empty()) {
    if (!options.Files.empty()) throw EUsage(FillIn(Tr("%1 takes no FILE"), {queries[0]}));
    // Without a query these options pass this point, and if no file was named either, the answer
    // is that there is nothing to do.
    if (!printOnly.empty())
      throw EUsage(FillIn(Tr("%1 applies to printing FILEs only"), {printOnly[0]}));
  } else if (options.Files.empty()) {
    throw EUsage(Tr("nothing to do: name a FILE to print or a query (see --help)"));
  }
  return options;
}

// A path made from char8_t text is read as UTF-8 on every system, while one made from plain char
// uses the system's own narrow encoding.
fs::path FilePath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Name(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Raises std::runtime_error with the system's reason when the file cannot be opened or its size
// cannot be found. An empty file matches no signature and comes out as raw.
std::int32_t GuessDocumentType(const std::string& path) {
  std::ifstream in(FilePath(path), std::ios::binary);
  if (!in) throw std::runtime_error(std::strerror(errno));
  std::error_code error;
  const std::uint64_t size = fs::file_size(FilePath(path), error);
  if (error) throw std::runtime_error(error.message());
  // 32 bytes are enough for every check below: IsBmp needs 18 and the longest signature, PNG's,
  // has 8.
  const std::vector<std::uint8_t> head =
      ReadAt(in, 0, static_cast<std::size_t>(std::min<std::uint64_t>(size, 32)));
  if (StartsWith(head, {'%', 'P', 'D', 'F'})) return PRINT_TYPE_PDF;
  // "PK" 3 4 begins an entry, and "PK" 5 6 is the end record, which comes first in an archive
  // without entries. The search through the directory runs only for these.
  if (StartsWith(head, {'P', 'K', 3, 4}) || StartsWith(head, {'P', 'K', 5, 6}))
    return ZipHasXpsParts(in, size) ? PRINT_TYPE_XPS : PRINT_TYPE_RAW;
  if (IsBmp(head) || StartsWith(head, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}) ||
      StartsWith(head, {0xFF, 0xD8, 0xFF}))
    return PRINT_TYPE_BITMAP;
  return PRINT_TYPE_RAW;
}

// Returns an empty text, not an empty object, when neither value was given; TPrintChannel::Connect
// then hands the library a null pointer.
std::string SessionDataText(const TOptions& options) {
  if (options.SessionId.empty() && options.Url.empty()) return {};
  nlohmann::json data = nlohmann::json::object();
  if (!options.SessionId.empty()) data["sessionId"] = options.SessionId;
  if (!options.Url.empty()) data["url"] = options.Url;
  // Invalid UTF-8 from the command line is replaced rather than refused: the identifiers are
  // compared as given, and a broken one simply finds no session.
  return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Without a title the job gets the file's name without its folders, whatever the type.
std::string JobTitle(const TOptions& options, const std::string& file, std::int32_t type) {
  const fs::path name = FilePath(file).filename();
  if (options.Title.empty()) return Utf8Name(name);
  std::string title = options.Title;
  // Extensions are compared without regard to case, so "Quarter.PDF" stays as it is for
  // report.pdf. A dot in the title is not enough: "Quarter.v2" has the extension ".v2" and becomes
  // "Quarter.v2.pdf".
  if (type == PRINT_TYPE_DIRECT && name.has_extension() &&
      Lower(Utf8Name(FilePath(title).extension())) != Lower(Utf8Name(name.extension())))
    title += Utf8Name(name.extension());
  return title;
}

// The type names, limits and defaults are written out in this text and not taken from kTypeNames
// or kMaxChunk, so a change to an option has to be made here as well.
std::string HelpText() {
  return Tr(R"(usage: solvanta-print [OPTIONS] FILE...
       solvanta-print [OPTIONS] --list | --info | --status | --settings | --use NAME

Prints files on the user's printers through the channel "print": each FILE is one job, sent in
pieces while it is read (a file is never held whole in memory, except an image: a bitmap job
carries one whole image). Or asks the print plug-in about the printers.

Printing:
  --printer NAME     printer to print on (default: the plug-in's active printer); a name as
                     --list shows it ("queue on server" for a network printer)
  --type TYPE        raw, bitmap, xps, pdf or direct (default: guessed from each file's content:
                     %PDF -> pdf, ZIP with XPS parts -> xps, BMP/PNG/JPEG -> bitmap, else raw)
  --title TITLE      document title (default: the file's name; a direct job keeps the file's
                     extension in it)
  --chunk BYTES      bytes per piece, K or M allowed (default 64K, at most 64M)
Queries:
  --list             printers and the active printer
  --info             printer details: driver, port, resolutions, papers
  --status           whether the plug-in is printing
  --settings         print settings of the active printer
  --use NAME         make NAME the active printer
Common:
  --json             machine-readable output (one JSON object per query, per printed file)
  --timeout SECONDS  longest wait for the link and for each answer (default 30; the end of a
                     document waits one second more per MiB, while the plug-in hands it on)
  --session ID       session identifier   } default: what the channel library finds (session
  --url URL          gateway address      } host modules, Solvanta.Channels.ini beside this program),
                     or the Agent's own: ws://127.0.0.1:PORT/?agentsecret=SECRET
  -h, --help         this text

Progress goes to standard output: a bar on a terminal, plain lines otherwise. Errors are single
lines on standard error naming the file or printer. SIGINT or SIGTERM during a job aborts the job
(ABORT_PRINT) and waits for its answer, at most the time-out.

Exit codes:
  0    done
  1    local failure: a FILE cannot be read or is empty, the channel library cannot be loaded
  2    usage error
  3    no link: the other end did not answer within the time-out, or the link was lost (the
       message says which end: no Agent, an Agent without its print plug-in, the gateway not
       reached, or no page linked to the session at the gateway)
  4    request rejected: the plug-in answered with an error (its code and text on stderr)
  5    printer failure: the plug-in reported that the printer failed (error code 4)
  130  interrupted by SIGINT or SIGTERM
Every FILE is looked at before the link is made: if one cannot be read or is empty, nothing is
sent (exit 1). With several FILEs every file is then tried (unless the link is lost or the
program is interrupted) and the exit code is that of the first failure.
)");
}

} // namespace solvanta::print_client
