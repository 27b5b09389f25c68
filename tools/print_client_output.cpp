/*
 * Turns the plug-in's answers, a job's outcome and its progress into text on a stream the caller
 * supplies. Each Show function branches on its json flag: the JSON side builds an object, with the
 * ToJson overloads for printers, and writes it through Dump, while the text side joins small
 * formatters such as PrinterLine and PaperText. Those calls keep nothing between them. TProgress
 * does keep state: it remembers its start and its last output so that Update can thin out the
 * drawing, and Finish has to come before other text shares the terminal.
 */
#include "tools/print_client_output.h"

#include <nlohmann/json.hpp>


#include <cstdio>

namespace solvanta::print_client {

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

std::string DpiText(const TDPI& dpi) {
  return std::to_string(dpi.x) + "x" + std::to_string(dpi.y);
}

std::string PaperText(const TPageSize& paper) {
  // A paper without a name still shows its code: code 9 gives "(unnamed) (9)".
  return (paper.Name.empty() ? std::string("(unnamed)") : paper.Name) + " (" +
         std::to_string(paper.Code) + ")";
}

std::string PrinterLine(const TPrinterInfoSmall& printer) {
  // An empty name counts as no printer, so driver and port are not looked at. Otherwise empty
  // parts drop out: name A and port P without a driver give "A  P".
  if (printer.Name.empty()) return "(none)";
  std::string line = printer.Name;
  if (!printer.Driver.empty()) line += "  [" + printer.Driver + "]";
  if (!printer.Port.empty()) line += "  " + printer.Port;
  return line;
}

void ShowPrinterInfo(std::ostream& out, const TPrinterInfo& printer) {
  out << printer.Name << (printer.IsDefault ? " (active)" : "") << "\n";
  out << "  driver:      " << printer.Driver << "\n";
  out << "  port:        " << printer.Port << "\n";
  out << "  resolution:  " << DpiText(printer.DPI) << " dpi\n";
  out << "  resolutions:";
  if (printer.DPIs.empty()) out << " (none)";
  for (std::size_t i = 0; i < printer.DPIs.size(); ++i)
    out << (i == 0 ? " " : ", ") << DpiText(printer.DPIs[i]);
  out << "\n  paper:       " << PaperText(printer.PageSize) << "\n";
  out << "  papers:";
  if (printer.PageSizes.empty()) out << " (none)";
  for (std::size_t i = 0; i < printer.PageSizes.size(); ++i)
    out << (i == 0 ? " " : ", ") << PaperText(printer.PageSizes[i]);
  out << "\n";
}

std::string MiB(std::uint64_t bytes) {
  char text[32];
  // 1,572,864 bytes give "1.5". snprintf keeps the text within the 32 bytes whatever the value.
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

} // namespace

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
    // The bool parameter hides the json type brought in by the using declaration, so the type is
    // written out in full.
    nlohmann::json printers = nlohmann::json::array();
    for (const TPrinterInfoSmall& printer : reply.Printers)
      printers.push_back(ToJson(printer));
    out << Dump({{"active", ToJson(reply.ActivePrinter)}, {"printers", printers}}) << "\n";
    return;
  }
  out << "Active printer: " << PrinterLine(reply.ActivePrinter) << "\n";
  out << "Printers:\n";
  // The star goes to names equal byte for byte to the active one, so two entries of the same name
  // would both get it.
  for (const TPrinterInfoSmall& printer : reply.Printers)
    out << (printer.Name == reply.ActivePrinter.Name ? "* " : "  ") << PrinterLine(printer) << "\n";
}

void ShowInfo(std::ostream& out, const TPrintChannelInfoResponse& reply, bool json) {
  if (json) {
    nlohmann::json printers = nlohmann::json::array();
    for (const TPrinterInfo& printer : reply.Printers)
      printers.push_back(ToJson(printer));
    out << Dump({{"active", ToJson(reply.ActivePrinter)}, {"printers", printers}}) << "\n";
    return;
  }
  out << "Active printer: " << reply.ActivePrinter.Name << "\n\n";
  for (const TPrinterInfo& printer : reply.Printers) {
    ShowPrinterInfo(out, printer);
    out << "\n";
  }
}

void ShowStatus(std::ostream& out, const TPrinterStatusResponse& reply, bool json) {
  // Values other than these two read "unknown"; the JSON form carries the number as well, so it is
  // not lost there.
  const char* text = reply.Status == PRINTER_STATUS_PRINTING ? "printing"
                     : reply.Status == PRINTER_STATUS_IDLE   ? "idle"
                                                             : "unknown";
  if (json) {
    out << Dump({{"status", text}, {"code", reply.Status}}) << "\n";
    return;
  }
  out << "Status: " << text << "\n";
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
  out << "Printer:     " << PrinterLine(settings.ActivePrinter) << "\n";
  out << "Title:       " << settings.DocTitle << "\n";
  out << "Copies:      " << settings.Copies << "\n";
  out << "Orientation: " << (settings.Orientation == 1 ? "landscape" : "portrait") << "\n";
  out << "Resolution:  " << settings.DPI_X << "x" << settings.DPI_Y << " dpi\n";
  out << "Paper code:  " << settings.PageSize << "\n";
}

void ShowActivePrinter(std::ostream& out, const TPrinterInfoSmall& printer, bool json) {
  if (json) {
    out << Dump({{"active", ToJson(printer)}}) << "\n";
    return;
  }
  out << "Active printer: " << PrinterLine(printer) << "\n";
}

void ShowJob(std::ostream& out, const TJobReport& report, bool json) {
  if (json) {
    nlohmann::json object = {
        {"file", report.File},       {"result", report.Printed ? "printed" : "failed"},
        {"job", report.Job},         {"type", report.Type},
        {"printer", report.Printer}, {"title", report.Title},
        {"bytes", report.Bytes},     {"seconds", report.Seconds}};
    // The key exists only for a failed job, so a reader can test for its presence.
    if (!report.Printed) object["error"] = report.Error;
    out << Dump(object) << "\n";
    return;
  }
  if (!report.Printed) return; // the error is on standard error
  out << report.File << ": printed on "
      << (report.Printer.empty() ? std::string("the active printer") : report.Printer) << " as job "
      << report.Job << " (" << report.Type << ", " << report.Bytes << " bytes, "
      << Rate(report.Bytes, report.Seconds) << " MiB/s)\n";
}

// FStart is set by its member initialiser, so rates count from construction, not from the first
// Update.
TProgress::TProgress(std::ostream& out, TStyle style, std::string name, std::uint64_t total)
    : FOut(out), FStyle(style), FName(std::move(name)), FTotal(total) {}

void TProgress::Update(std::uint64_t acknowledged) {
  // A total of zero would divide by zero below.
  if (FStyle == TStyle::None || FTotal == 0) return;
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - FStart).count();
  // Rounded down: 45 of 200 bytes give 22, so 100 appears only once everything is acknowledged.
  const int percent = static_cast<int>(acknowledged * 100 / FTotal);
  if (FStyle == TStyle::Lines) {
    const int tenth = percent / 10;
    // A jump over several tenths gives one line: from 8% to 35% only 35% is printed. FLastTenth
    // starts at 0, so nothing appears below 10%.
    if (tenth <= FLastTenth) return;
    FLastTenth = tenth;
    FOut << FName << ": " << percent << "% (" << acknowledged << " of " << FTotal << " bytes, "
         << Rate(acknowledged, seconds) << " MiB/s)\n"
         << std::flush;
    return;
  }
  // A terminal is redrawn at most ten times a second, and always at the end.
  if (acknowledged < FTotal && FDrawn && now - FLastDraw < std::chrono::milliseconds(100)) return;
  FLastDraw = now;
  // From here on the 100 ms limit applies, and Finish knows there is a line to end.
  FDrawn = true;
  constexpr int kWidth = 30;
  // 45 of 200 bytes fill 6 of the 30 cells and leave 24 dashes. The caller must keep acknowledged
  // at or below the total, or the number of dashes would turn negative before its cast.
  const int filled = static_cast<int>(acknowledged * kWidth / FTotal);
  // The carriage return goes back without clearing the line; the two trailing blanks cover what a
  // slightly longer text left behind, as when the rate falls from 10.0 to 9.9.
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
