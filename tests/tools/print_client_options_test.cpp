// solvanta-print: the command line it accepts and refuses, and the print type it picks for a file
// from the file's content.
#include "print/messages.h"
#include "tools/print_client_options.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace solvanta::print_client;
using namespace solvanta::print;

namespace {

namespace fs = std::filesystem;

// Appends the low 16 bits, low byte first, whatever the machine's byte order; higher bits are
// dropped. ZIP and BMP files both store their numbers this way.
void Put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
// The low half goes first: 0x04034b50 becomes the bytes 50 4B 03 04, the "PK" 3 4 that
// GuessDocumentType looks for at the start of a file.
void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// A ZIP file of stored (uncompressed) entries, with an archive comment when given.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries,
                const std::string& comment = "") {
  // Local headers with their contents gather in `data` and the central records in `directory`,
  // since all the records must follow the last entry's content.
  std::string data, directory;
  for (const auto& [name, content] : entries) {
    // Taken before the entry's header is appended, so that the central record points at the
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(data.size());
    Put32(data, 0x04034b50);
    Put16(data, 20), Put16(data, 0), Put16(data, 0), Put16(data, 0), Put16(data, 0);
    // The first number is the checksum, left at 0: GuessDocumentType reads names from the central
    // directory and checks no content. The two sizes are equal because the entry is stored.
    Put32(data, 0), Put32(data, content.size()), Put32(data, content.size());
    Put16(data, name.size()), Put16(data, 0);
    data += name + content;
    // The fixed part must come to 46 bytes, with the name's length at byte 28 and the extra and
    // comment lengths at 30 and 32, because ZipHasXpsParts steps from record to record by these
    // positions.
    Put32(directory, 0x02014b50);
    Put16(directory, 20), Put16(directory, 20), Put16(directory, 0), Put16(directory, 0);
    Put16(directory, 0), Put16(directory, 0);
    Put32(directory, 0), Put32(directory, content.size()), Put32(directory, content.size());
    Put16(directory, name.size()), Put16(directory, 0), Put16(directory, 0);
    Put16(directory, 0), Put16(directory, 0), Put32(directory, 0), Put32(directory, offset);
    directory += name;
  }
  std::string end;
  // The end record is 22 bytes, with the directory's size at byte 12 and its offset at byte 16.
  // The offset is data.size() because the directory is written straight after the entries.
  Put32(end, 0x06054b50);
  Put16(end, 0), Put16(end, 0), Put16(end, entries.size()), Put16(end, entries.size());
  Put32(end, directory.size()), Put32(end, data.size()), Put16(end, comment.size());
  return data + directory + end + comment;
}

// Puts dibSize at byte 14, where IsBmp reads it: 2 bytes of "BM" and three numbers of 4 come
// before it. The 18 bytes and 52 zeros make the 70 bytes that the first number states.
std::string BmpHeader(std::uint32_t dibSize) {
  std::string bmp = "BM";
  Put32(bmp, 70), Put32(bmp, 0), Put32(bmp, 54), Put32(bmp, dibSize);
  return bmp + std::string(52, '\0');
}

// A file that exists as long as the object does. The process id keeps test programs running side
// by side apart, and the counter keeps the files of one process apart.
class TempFile {
public:
  explicit TempFile(const std::string& content)
      : FPath(fs::temp_directory_path() / ("print-client-guess-" + std::to_string(::getpid()) +
                                           "-" + std::to_string(Counter()++))) {
    // The unnamed stream is closed at the end of this statement, so the content is on disk before
    // the test opens the file. Binary mode keeps "\n" one byte on every system.
    std::ofstream(FPath, std::ios::binary) << content;
  }
  ~TempFile() { fs::remove(FPath); }
  std::string Path() const { return FPath.string(); }

private:
  static int& Counter() {
    static int counter = 0;
    return counter;
  }
  fs::path FPath;
};

} // namespace

// Each case writes its content to a file without an extension, so the type can come from the bytes
// alone.
TEST(PrintClientGuess, TypeFollowsTheContentNotTheName) {
  const std::string fixedPage = "Documents/1/Pages/1.fpage";
  struct TCase {
    const char* What;
    std::string Content;
    std::int32_t Type;
  };
  // The damaged ZIP loses bytes 40 to 69 of 149. Its end record still states a directory of 71
  // bytes at offset 56, which would end at 127 in a file of 119 bytes. PNG and JPEG give their
  // length because their zero bytes would otherwise end the string, and the PCL literal is split
  // because "E" would be read as one more hex digit of the escape.
  const std::vector<TCase> cases{
      {"PDF", "%PDF-1.4\n1 0 obj\n%%EOF\n", PRINT_TYPE_PDF},
      {"XPS package", Zip({{"[Content_Types].xml", "<Types/>"}, {"FixedDocSeq.fdseq", "<x/>"}}),
       PRINT_TYPE_XPS},
      {"XPS page only, upper case, archive comment",
       Zip({{"DOCUMENTS/1/PAGES/1.FPAGE", "<p/>"}}, std::string(300, 'c')), PRINT_TYPE_XPS},
      {"other ZIP (an office document)", Zip({{"word/document.xml", "<w/>"}}), PRINT_TYPE_RAW},
      {"ZIP whose directory lies past the end",
       Zip({{fixedPage, "x"}}).substr(0, 40) + Zip({{fixedPage, "x"}}).substr(40 + 30),
       PRINT_TYPE_RAW},
      {"BMP", BmpHeader(40), PRINT_TYPE_BITMAP},
      {"BMP with a V5 header", BmpHeader(124), PRINT_TYPE_BITMAP},
      {"text that begins with BM", "BM sales report, second quarter\n", PRINT_TYPE_RAW},
      {"PNG", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), PRINT_TYPE_BITMAP},
      {"JPEG", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), PRINT_TYPE_BITMAP},
      {"PCL",
       "\x1B"
       "E\x1B&l0O printer language",
       PRINT_TYPE_RAW},
      {"PostScript", "%!PS-Adobe-3.0\n", PRINT_TYPE_RAW},
      {"one byte", "%", PRINT_TYPE_RAW},
  };
  for (const TCase& c : cases) {
    TempFile file(c.Content);
    EXPECT_EQ(GuessDocumentType(file.Path()), c.Type) << c.What;
  }
  // A file that cannot be opened raises an error instead of counting as raw.
  EXPECT_THROW(GuessDocumentType("/nonexistent/print-client-file"), std::runtime_error);
}

// Says is a part of the expected message, which ties each refusal to its own reason and not just
// to the exception's type.
TEST(PrintClientOptions, RefusesWhatCannotBeRun) {
  struct TCase {
    std::vector<std::string> Args;
    const char* Says;
  };
  // "65M" is a well-formed number and fails on the range, while "12x" and "-5" fail as numbers.
  // "-5" gets that far because an option takes the next argument as its value even when it begins
  // with a dash.
  const std::vector<TCase> cases{
      {{}, "nothing to do"},
      {{"--json"}, "nothing to do"},
      {{"--bogus", "a.pdf"}, "unknown option --bogus"},
      {{"a.pdf", "--printer"}, "--printer needs a value"},
      {{"--type", "postscript", "a.ps"}, "--type must be raw, bitmap, xps, pdf or direct"},
      {{"--chunk", "0", "a"}, "--chunk must be between 1 and"},
      {{"--chunk", "65M", "a"}, "--chunk must be between 1 and"},
      {{"--chunk", "12x", "a"}, "--chunk needs a whole number"},
      {{"--chunk", "-5", "a"}, "--chunk needs a whole number"},
      {{"--timeout", "0", "a"}, "--timeout must be between 1 and"},
      {{"--timeout", "5s", "a"}, "--timeout needs a whole number"},
      {{"--list", "--info"}, "--list and --info cannot be asked together"},
      {{"--status", "a.pdf"}, "--status takes no FILE"},
      {{"--settings", "--title", "x"}, "--title applies to printing FILEs only"},
      {{"--use"}, "--use needs a value"},
      {{"--use="}, "--use needs a printer name"},
      {{"--json=yes", "a"}, "--json takes no value"},
      {{"--session", "", "a"}, "--session needs a session identifier"},
      {{"-"}, "standard input is not supported"},
  };
  for (const TCase& c : cases) {
    // Stays empty when ParseOptions accepts the arguments, and the search below then fails the
    // case.
    std::string said;
    try {
      ParseOptions(c.Args);
    } catch (const EUsage& error) {
      said = error.what();
    }
    EXPECT_NE(said.find(c.Says), std::string::npos)
        << "args: " << ::testing::PrintToString(c.Args) << " said: \"" << said << "\"";
  }
}

TEST(PrintClientOptions, ReadsValuesInBothFormsAndKeepsFilesInOrder) {
  // Mixes "--name value" with "--name=value". After "--" even "--odd-name" is a file, and it keeps
  // its place between the other two.
  const TOptions options = ParseOptions(
      {"b.ps", "--type=direct", "--chunk", "1M", "--printer", "Laser on srv01", "--timeout=7",
       "--session", "S1", "--url", "ws://127.0.0.1:7000", "--", "--odd-name", "a.pdf"});
  EXPECT_EQ(options.Command, TCommand::Print);
  EXPECT_EQ(options.Files, (std::vector<std::string>{"b.ps", "--odd-name", "a.pdf"}));
  EXPECT_EQ(options.DocumentType, PRINT_TYPE_DIRECT);
  EXPECT_EQ(options.Chunk, 1024u * 1024u);
  EXPECT_EQ(options.Printer, "Laser on srv01");
  EXPECT_EQ(options.TimeoutSeconds, 7);

  const TOptions use = ParseOptions({"--json", "--use", "PdfQueue"});
  EXPECT_EQ(use.Command, TCommand::Use);
  EXPECT_EQ(use.UseName, "PdfQueue");
  EXPECT_TRUE(use.Json);
  // Help ends the parsing at once, so the unknown option after it is not reached and the file
  // before it does not matter.
  EXPECT_EQ(ParseOptions({"a", "--help", "--bogus"}).Command, TCommand::Help);
}

// With neither value set the text is empty, not "{}"; TPrintChannel::Connect passes a null pointer
// for an empty text. The keys come out in alphabetical order, as nlohmann::json sorts them.
TEST(PrintClientOptions, SessionDataIsAJsonObjectOfWhatWasGiven) {
  TOptions options;
  EXPECT_EQ(SessionDataText(options), "");
  options.SessionId = "s\"1\\";
  EXPECT_EQ(SessionDataText(options), R"({"sessionId":"s\"1\\"})");
  options.Url = "ws://127.0.0.1:6588";
  EXPECT_EQ(SessionDataText(options), R"({"sessionId":"s\"1\\","url":"ws://127.0.0.1:6588"})");
}

TEST(PrintClientOptions, ADirectJobsTitleKeepsTheFilesExtension) {
  struct TCase {
    std::string Title;
    std::string File;
    std::int32_t Type;
    std::string Expected;
  };
  // The extension is added only for a direct job, only when the file has one, and only when the
  // title does not already end in it in upper or lower case.
  const std::vector<TCase> cases{
      {"", "/tmp/dir/report.pdf", PRINT_TYPE_DIRECT, "report.pdf"},
      {"Quarter", "/tmp/dir/report.pdf", PRINT_TYPE_DIRECT, "Quarter.pdf"},
      {"Quarter.PDF", "/tmp/dir/report.pdf", PRINT_TYPE_DIRECT, "Quarter.PDF"},
      {"Quarter", "/tmp/dir/report", PRINT_TYPE_DIRECT, "Quarter"},
      {"Quarter", "/tmp/dir/report.pdf", PRINT_TYPE_PDF, "Quarter"},
  };
  for (const TCase& c : cases) {
    TOptions options;
    options.Title = c.Title;
    EXPECT_EQ(JobTitle(options, c.File, c.Type), c.Expected) << c.Title << " " << c.File;
  }
}

// A file's name is UTF-8 on the command line of both systems; on Windows the file system's own
// names are UTF-16, and a name read through the machine's ANSI code page would name another file
// (or none: most scripts have no ANSI code at all).
TEST(PrintClientOptions, AFileNamedInAnyScriptIsFoundAndTitledByItsName) {
  // Holds UTF-8 sequences of two and of three bytes from different scripts, so no single ANSI code
  // page has them all.
  const std::string name = "Bericht-\xC3\xA4\xC3\xB6\xC3\xBC-\xE2\x82\xAC-\xE6\x97\xA5\xE6\x9C\xAC.pdf";
  const fs::path path = fs::temp_directory_path() / FilePath(name);
  std::ofstream(path, std::ios::binary) << "%PDF-1.4\n%%EOF\n";
  // The path goes to UTF-8 here and back to a path inside GuessDocumentType, so a loss in either
  // direction makes the file impossible to find.
  const std::string utf8 = Utf8Name(path);
  EXPECT_EQ(GuessDocumentType(utf8), PRINT_TYPE_PDF);
  TOptions options;
  EXPECT_EQ(JobTitle(options, utf8, PRINT_TYPE_PDF), name);
  // The literal is split because the "b" and "e" that follow would be read as hex digits of the
  // escape.
  options.Title = "\xC3\x9C" "bersicht";
  EXPECT_EQ(JobTitle(options, utf8, PRINT_TYPE_DIRECT), options.Title + ".pdf");
  fs::remove(path);
  EXPECT_FALSE(fs::exists(path));
}
