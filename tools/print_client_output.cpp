#include "tools/print_client_output.h"

#include "platform/ini.h"
#include "platform/terminal.h"
#include "runtime/translate.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace solvanta::print_client {

using tolvik::FillIn;
using tolvik::Tr;
using tolvik::TrMark;

namespace {

using namespace solvanta::print;
using nlohmann::json;

// Texts from the other end may hold anything: broken UTF-8 is shown replaced, never refused.
std::string Dump(const json& value) {
  // Indent -1 puts the whole value on one line, so a reader can take the output line by line; line
  // breaks inside strings come out escaped. The false leaves non-ASCII characters as UTF-8.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json ToJson(const TPrinterInfoSmall& printer) {
  // A braced list of pairs that each start with a string becomes a JSON object, not an array. The
  // default json type sorts its keys, so the order written here does not show in the output.
  return {{"name", printer.Name}, {"driver", printer.Driver}, {"port", printer.Port}};
}

json ToJson(const TDPI& dpi) {
  return {{"x", dpi.x}, {"y", dpi.y}};
}

json ToJson(const TPageSize& paper) {
  return {{"name", paper.Name}, {"code", paper.Code}};
}

json ToJson(const TPrinterInfo& printer) {
  // Made an array explicitly: a default json is null, while a printer without resolutions gives []
  // this way.
  json resolutions = json::array();
  for (const TDPI& dpi : printer.DPIs)
    resolutions.push_back(ToJson(dpi));
  json papers = json::array();
  for (const TPageSize& paper : printer.PageSizes)
    papers.push_back(ToJson(paper));
  return {{"name", printer.Name},
          {"default", printer.IsDefault},
          {"driver", printer.Driver},
          {"port", printer.Port},
          {"orientation", printer.Orientation},
          {"resolution", ToJson(printer.DPI)},
          {"resolutions", resolutions},
          {"paper", ToJson(printer.PageSize)},
          {"papers", papers}};
}

// The sizes of the Windows paper codes the printers report (DMPAPER_*): US papers in inches,
// the others in millimetres, as the papers are known by.
struct TPaperSize {
  std::int32_t Code;
  const char* Name;
  double Width;
  double Height;
  bool Inches;
};
constexpr TPaperSize kPaperSizes[] = {
    {1, "Letter", 8.5, 11, true},
    {2, "Letter Small", 8.5, 11, true},
    {3, "Tabloid", 11, 17, true},
    {4, "Ledger", 17, 11, true},
    {5, "Legal", 8.5, 14, true},
    {6, "Statement", 5.5, 8.5, true},
    {7, "Executive", 7.25, 10.5, true},
    {8, "A3", 297, 420, false},
    {9, "A4", 210, 297, false},
    {10, "A4 Small", 210, 297, false},
    {11, "A5", 148, 210, false},
    {12, "B4", 257, 364, false}, // JIS B4, as the printers report this code
    {13, "B5", 182, 257, false},
    {14, "Folio", 8.5, 13, true},
    {15, "Quarto", 215, 275, false},
    {16, "10x14", 10, 14, true},
    {17, "11x17", 11, 17, true},
    {18, "Note", 8.5, 11, true},
    {19, "Envelope #9", 3.875, 8.875, true},
    {20, "Envelope #10", 4.125, 9.5, true},
    {21, "Envelope #11", 4.5, 10.375, true},
    {22, "Envelope #12", 4.75, 11, true},
    {23, "Envelope #14", 5, 11.5, true},
    {27, "Envelope DL", 110, 220, false},
    {28, "Envelope C5", 162, 229, false},
    {29, "Envelope C3", 324, 458, false},
    {30, "Envelope C4", 229, 324, false},
    {31, "Envelope C6", 114, 162, false},
    {34, "Envelope B5", 176, 250, false},
    {37, "Envelope Monarch", 3.875, 7.5, true},
    {38, "Envelope 6 3/4", 3.625, 6.5, true},
    {41, "German Legal Fanfold", 8.5, 13, true},
    {66, "A2", 420, 594, false},
    {70, "A6", 105, 148, false},
};

const TPaperSize* PaperSizeOf(std::int32_t code) {
  for (const TPaperSize& size : kPaperSizes)
    if (size.Code == code) return &size;
  return nullptr;
}

// 8.5 -> "8.5", 11 -> "11", 3.875 -> "3.875".
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  std::string s = text;
  while (s.back() == '0')
    s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// "600×600 dpi"; empty for a resolution the printer does not report.
std::string DpiValue(const TDPI& dpi) {
  if (dpi.x <= 0 || dpi.y <= 0) return {};
  return std::to_string(dpi.x) + "\u00d7" + std::to_string(dpi.y);
}

// Columns a text takes on a terminal: one per character of UTF-8.
std::size_t Columns(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    n += (c & 0xC0) != 0x80;
  return n;
}

// Items after a label, separated by ", " and wrapped to width, every further line indented to
// where the first item began.
void WrappedList(std::ostream& out, const std::string& label, const std::vector<std::string>& items,
                 int width) {
  const std::size_t indent = Columns(label);
  const std::size_t limit = static_cast<std::size_t>(std::max(width, 40));
  out << label;
  std::size_t column = indent;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const bool last = i + 1 == items.size();
    const std::string item = items[i] + (last ? "" : ",");
    if (i > 0) {
      if (column + 1 + Columns(item) > limit) {
        out << "\n" << std::string(indent, ' ');
        column = indent;
      } else {
        out << " ";
        ++column;
      }
    }
    out << item;
    column += Columns(item);
  }
  out << "\n";
}

std::string PrinterLine(const TPrinterInfoSmall& printer) {
  if (printer.Name.empty()) return Tr("(none)");
  std::string line = DisplayPrinterName(printer.Name);
  if (!printer.Driver.empty()) line += "  [" + printer.Driver + "]";
  if (!printer.Port.empty()) line += "  " + printer.Port;
  return line;
}

void ShowPrinterInfo(std::ostream& out, const TPrinterInfo& printer, int width) {
  out << (printer.IsDefault ? FillIn(Tr("%1 (default)"), {DisplayPrinterName(printer.Name)})
                            : DisplayPrinterName(printer.Name))
      << "\n";
  if (!printer.Driver.empty()) out << FillIn(Tr("  driver:      %1"), {printer.Driver}) << "\n";
  if (!printer.Port.empty()) out << FillIn(Tr("  port:        %1"), {printer.Port}) << "\n";
  if (const std::string dpi = DpiValue(printer.DPI); !dpi.empty())
    out << FillIn(Tr("  resolution:  %1 dpi"), {dpi}) << "\n";
  std::vector<std::string> resolutions;
  for (const TDPI& dpi : printer.DPIs)
    if (std::string text = DpiValue(dpi); !text.empty()) resolutions.push_back(std::move(text));
  if (!resolutions.empty()) {
    resolutions.back() += " dpi";
    WrappedList(out, Tr("  resolutions: "), resolutions, width);
  }
  if (const std::string paper = PaperText(printer.PageSize); !paper.empty())
    out << FillIn(Tr("  paper:       %1"), {paper}) << "\n";
  std::vector<std::string> papers;
  for (const TPageSize& paper : printer.PageSizes)
    if (std::string text = PaperText(paper); !text.empty()) papers.push_back(std::move(text));
  if (!papers.empty()) WrappedList(out, Tr("  papers:      "), papers, width);
}

std::string MiB(std::uint64_t bytes) {
  char text[32];
  // 1,572,864 bytes give "1.5". snprintf keeps the text within the 32 bytes whatever the value.
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

} // namespace

std::string DisplayPrinterName(const std::string& name) {
  // "\\\\server\\queue" -> "queue on server", the form the printers list uses.
  if (name.rfind("\\\\", 0) != 0) return name;
  const auto last = name.find_last_of('\\');
  if (last < 2) return name;
  return name.substr(last + 1) + " on " + name.substr(2, last - 2);
}

std::string PaperText(const TPageSize& paper) {
  const TPaperSize* size = PaperSizeOf(paper.Code);
  std::string name = !paper.Name.empty() ? paper.Name : size != nullptr ? size->Name : "";
  if (name.empty()) return {};
  if (size == nullptr) return name;
  return name + " (" + Number(size->Width) + " \u00d7 " + Number(size->Height) +
         (size->Inches ? " in)" : " mm)");
}

int OutputWidth() {
  if (const int columns = platform::TerminalColumns(); columns > 0) return columns;
  if (const char* columns = std::getenv("COLUMNS")) {
    const int value = std::atoi(columns);
    if (value > 0) return value;
  }
  return 80;
}

std::string ShownAddress(const std::string& url) {
  return url.substr(0, url.find_first_of("?#"));
}

namespace {

// A link straight to an Agent carries the Agent's secret; a gateway's carries the session's.
bool IsAgentAddress(const std::string& url) {
  const auto query = url.find('?');
  if (query == std::string::npos) return false;
  const std::string items = "&" + url.substr(query + 1, url.find('#', query) - query - 1);
  return items.find("&agentsecret=") != std::string::npos;
}

} // namespace

std::string NoLinkText(TNoLink what, const std::string& url, int seconds) {
  const std::string address = ShownAddress(url);
  const std::string waited = std::to_string(seconds);
  if (IsAgentAddress(url)) {
    if (what == TNoLink::NotConnected)
      return FillIn(
          Tr("no link: no Agent answers at %1 (waited %2 s); start Solvanta.Channels.Agent on the "
             "user's computer. If it is running, it may have taken another port because this one "
             "was taken (its window and log name the port it took: put that port in the "
             "address), or it refused the Agent secret in the address"),
          {address, waited});
    return FillIn(Tr("no link: the Agent at %1 is linked but serves no channel \"print\" (waited "
                     "%2 s): its print plug-in is not loaded; put Solvanta.Channels.Print beside "
                     "the Agent and start the Agent again (its window lists the plug-ins it "
                     "loaded)"),
                  {address, waited});
  }
  if (what == TNoLink::NotConnected)
    return FillIn(Tr("no link: the gateway connector could not reach its gateway at %1 (waited "
                     "%2 s); check the gateway address (--url, or url= in [Gateway] of "
                     "Solvanta.Channels.ini beside solvanta-print) and that the gateway runs and "
                     "knows this session and its secret"),
                  {address, waited});
  return FillIn(Tr("no link: no page or Agent is linked to this session at the gateway %1 (waited "
                   "%2 s); open the session's relay page in the browser on the user's computer "
                   "and start the Agent there (an Agent without its print plug-in looks the same "
                   "from here)"),
                {address, waited});
}

std::string ConfiguredUrl(const std::string& iniText) {
  platform::TIniFile ini;
  ini.SetUnicode(true);
  ini.LoadData(iniText.data(), iniText.size());
  // The channel library's own default when the settings name no address.
  return ini.GetValue("Gateway", "url", "http://127.0.0.1:7880/");
}

std::string Rate(std::uint64_t bytes, double seconds) {
  char text[32];
  // A zero or negative duration gives "0.0" instead of a division by zero; 5,242,880 bytes in 2
  // seconds give "2.5".
  std::snprintf(text, sizeof text, "%.1f",
                seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0.0);
  return text;
}

void ShowPrinters(std::ostream& out, const TPrintChannelPrintersResponse& reply, bool json) {
  if (json) {
    nlohmann::json printers = nlohmann::json::array();
    for (const TPrinterInfoSmall& printer : reply.Printers)
      printers.push_back(ToJson(printer));
    out << Dump({{"active", ToJson(reply.ActivePrinter)}, {"printers", printers}}) << "\n";
    return;
  }
  out << FillIn(Tr("Active printer: %1"), {PrinterLine(reply.ActivePrinter)}) << "\n";
  out << Tr("Printers:") << "\n";
  for (const TPrinterInfoSmall& printer : reply.Printers)
    out << (printer.Name == reply.ActivePrinter.Name ? "* " : "  ") << PrinterLine(printer) << "\n";
}

void ShowInfo(std::ostream& out, const TPrintChannelInfoResponse& reply, bool json, int width) {
  if (json) {
    nlohmann::json printers = nlohmann::json::array();
    for (const TPrinterInfo& printer : reply.Printers)
      printers.push_back(ToJson(printer));
    out << Dump({{"active", ToJson(reply.ActivePrinter)}, {"printers", printers}}) << "\n";
    return;
  }
  // The details' active printer is the system's default printer.
  out << FillIn(Tr("Default printer: %1"),
                {reply.ActivePrinter.Name.empty() ? std::string(Tr("(none)"))
                                                  : DisplayPrinterName(reply.ActivePrinter.Name)})
      << "\n\n";
  for (const TPrinterInfo& printer : reply.Printers) {
    ShowPrinterInfo(out, printer, width);
    out << "\n";
  }
}

void ShowStatus(std::ostream& out, const TPrinterStatusResponse& reply, bool json) {
  const char* text = reply.Status == PRINTER_STATUS_PRINTING ? TrMark("printing")
                     : reply.Status == PRINTER_STATUS_IDLE   ? TrMark("idle")
                                                             : TrMark("unknown");
  if (json) {
    out << Dump({{"status", text}, {"code", reply.Status}}) << "\n";
    return;
  }
  // The words of the JSON form stay as they are; the line is for people.
  out << FillIn(Tr("Status: %1"), {Tr(text)}) << "\n";
}

void ShowSettings(std::ostream& out, const TPrinterSettings& settings, bool json) {
  if (json) {
    out << Dump({{"printer", ToJson(settings.ActivePrinter)},
                 {"title", settings.DocTitle},
                 {"copies", settings.Copies},
                 {"orientation", settings.Orientation == 1 ? "landscape" : "portrait"},
                 {"resolution", {{"x", settings.DPI_X}, {"y", settings.DPI_Y}}},
                 {"paper", settings.PageSize}})
        << "\n";
    return;
  }
  out << FillIn(Tr("Printer:     %1"), {PrinterLine(settings.ActivePrinter)}) << "\n";
  out << FillIn(Tr("Title:       %1"), {settings.DocTitle}) << "\n";
  out << FillIn(Tr("Copies:      %1"), {std::to_string(settings.Copies)}) << "\n";
  out << FillIn(Tr("Orientation: %1"),
                {Tr(settings.Orientation == 1 ? TrMark("landscape") : TrMark("portrait"))})
      << "\n";
  if (const std::string dpi = DpiValue({settings.DPI_X, settings.DPI_Y}); !dpi.empty())
    out << FillIn(Tr("Resolution:  %1 dpi"), {dpi}) << "\n";
  if (const std::string paper = PaperText({"", settings.PageSize}); !paper.empty())
    out << FillIn(Tr("Paper:       %1"), {paper}) << "\n";
  else if (settings.PageSize > 0)
    out << FillIn(Tr("Paper:       code %1"), {std::to_string(settings.PageSize)}) << "\n";
}

void ShowActivePrinter(std::ostream& out, const TPrinterInfoSmall& printer, bool json) {
  if (json) {
    out << Dump({{"active", ToJson(printer)}}) << "\n";
    return;
  }
  out << FillIn(Tr("Active printer: %1"), {PrinterLine(printer)}) << "\n";
}

void ShowJob(std::ostream& out, const TJobReport& report, bool json) {
  if (json) {
    nlohmann::json object = {
        {"file", report.File},       {"result", report.Printed ? "printed" : "failed"},
        {"job", report.Job},         {"type", report.Type},
        {"printer", report.Printer}, {"title", report.Title},
        {"bytes", report.Bytes},     {"seconds", report.Seconds}};
    if (!report.Printed) object["error"] = report.Error;
    out << Dump(object) << "\n";
    return;
  }
  if (!report.Printed) return; // the error is on standard error
  out << FillIn(report.Printer.empty()
                    ? Tr("%1: printed on the active printer as job %3 (%4, %5 bytes, %6 MiB/s)")
                    : Tr("%1: printed on %2 as job %3 (%4, %5 bytes, %6 MiB/s)"),
                {report.File, DisplayPrinterName(report.Printer), report.Job, report.Type,
                 std::to_string(report.Bytes), Rate(report.Bytes, report.Seconds)})
      << "\n";
}

// FStart is set by its member initialiser, so rates count from construction, not from the first
// Update.
TProgress::TProgress(std::ostream& out, TStyle style, std::string name, std::uint64_t total)
    : FOut(out), FStyle(style), FName(std::move(name)), FTotal(total) {}

void TProgress::Update(std::uint64_t acknowledged) {
  if (FStyle == TStyle::None || FTotal == 0) return;
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - FStart).count();
  const int percent = static_cast<int>(acknowledged * 100 / FTotal);
  if (FStyle == TStyle::Lines) {
    const int tenth = percent / 10;
    if (tenth <= FLastTenth) return;
    FLastTenth = tenth;
    FOut << FillIn(Tr("%1: %2% (%3 of %4 bytes, %5 MiB/s)"),
                   {FName, std::to_string(percent), std::to_string(acknowledged),
                    std::to_string(FTotal), Rate(acknowledged, seconds)})
         << "\n"
         << std::flush;
    return;
  }
  // A terminal is redrawn at most ten times a second, and always at the end.
  if (acknowledged < FTotal && FDrawn && now - FLastDraw < std::chrono::milliseconds(100)) return;
  FLastDraw = now;
  FDrawn = true;
  constexpr int kWidth = 30;
  const int filled = static_cast<int>(acknowledged * kWidth / FTotal);
  FOut << "\r" << FName << " [" << std::string(static_cast<std::size_t>(filled), '#')
       << std::string(static_cast<std::size_t>(kWidth - filled), '-') << "] " << percent << "% "
       << MiB(acknowledged) << "/" << MiB(FTotal) << " MiB " << Rate(acknowledged, seconds)
       << " MiB/s  " << std::flush;
}

void TProgress::Finish() {
  // Clearing FDrawn makes a second call write nothing: Report ends the bar before an error line,
  // and PrintFile calls this again later.
  if (FStyle == TStyle::Bar && FDrawn) FOut << "\n" << std::flush;
  FDrawn = false;
}

} // namespace solvanta::print_client
