#include "print/active_printer.h"

#include "print/print_jobs.h"
#include "print/printer_details.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace solvanta::print {

namespace {

IPrinterObject& PrinterObject() {
  return PrintState()->Backend().PrinterObject();
}

std::string DriverOf(const std::string& printer) {
  return PrintState()->Backend().DriverOf(printer);
}

constexpr const char* kUnit = "Solvanta.Channels.Print.Core";

void LogFmt(const std::string& text) {
  tolvik::LogMessage(text);
}

// The same search as SelectPrinterByNameAndPort: device name, and port only where the printer
// has one.
int FindPrinter(IPrinterObject& printer, const std::string& name, const std::string& port) {
  for (int i = 0; i < printer.Count(); ++i) {
    const auto& entry = printer.Printer(i);
    if (SameTextAscii(entry.Device, name) &&
        (entry.Port.empty() || SameTextAscii(entry.Port, port)))
      return i;
  }
  return -1;
}

// Name of the paper with that code: the last pair that has it, empty when none does.
std::string PaperName(const TPaperList& papers, std::int32_t code) {
  std::string name;
  for (const auto& [paper, paperCode] : papers)
    if (paperCode == code) name = paper;
  return name;
}

using TRedirected = std::optional<std::vector<std::string>>;

// Whether a printer (by its title) is offered to the session: every printer without a list.
bool IsOffered(const TRedirected& redirected, const std::string& title) {
  // A missing list and an empty one differ: without a list the first test is true, while an empty
  // list makes any_of false and offers no printer.
  return !redirected || std::any_of(redirected->begin(), redirected->end(),
                                    [&](const auto& n) { return SameTextAscii(n, title); });
}

// The title of the platform printer a name stands for (its title or its CUPS queue), empty when
// no printer has the name.
std::string TitleOfPrinter(const std::string& name) {
  for (const auto& entry : PrinterObject().Printers())
    if (SameTextAscii(entry.Title, name) || SameTextAscii(entry.Queue, name)) return entry.Title;
  return {};
}

void FillDetails(TPrinterInfo& info, const TPlatformPrinterEntry& entry) {
  info.Driver = entry.Driver;
  info.Port = entry.Port;
  info.DPI = entry.CurrentDPI();
  info.DPIs = entry.DPIs;
  if (info.Driver.empty()) info.Driver = DriverOf(info.Name);
}

} // namespace

TPrinterRecord& GlbActivePrinter() {
  // Held by the plug-in's state, which lives at least as long as the plug-in lock its users hold.
  return PrintState()->GlbActivePrinter;
}

void PrinterReset() {
  auto scope = tolvik::LogNamedScope(kUnit, "PrinterReset");
  IPrinterObject& printer = PrinterObject();
  printer.Refresh();
  printer.ActivePrinter();
}

void LoadGlbActivePrinter() {
  TPrinterRecord& glb = GlbActivePrinter();
  const TPrinterRecord configured = Cfg_GetSelectedPrinter();
  IPrinterObject& printer = PrinterObject();
  if (!configured.Name.empty() && IsPrinterInstalled(configured.Name)) {
    glb = configured;
  } else if (printer.HasActivePrinter()) {
    const auto& active = printer.ActivePrinter();
    glb = {active.Title, active.Driver, active.Port};
  }
  if (glb.Driver.empty() && !glb.Name.empty()) glb.Driver = DriverOf(glb.Name);
  LogFmt(tolvik::Format("LoadGlbActivePrinter: GlbActivePrinter.Name: %s, "
                        "GlbActivePrinter.Driver: %s",
                        glb.Name.c_str(), glb.Driver.c_str()));
}

bool IsPrinterInstalled(const std::string& title) {
  for (const auto& entry : PrinterObject().Printers())
    if (SameTextAscii(entry.Title, title)) return true;
  return false;
}

bool SelectPrinterByNameAndPort(const std::string& name, const std::string& /*driver*/,
                                const std::string& port) {
  IPrinterObject& printer = PrinterObject();
  const int index = FindPrinter(printer, name, port);
  if (index < 0) return false;
  printer.SetActivePrinter(index);
  return true;
}

std::string ActivePlatformPrinterDevice() {
  IPrinterObject& printer = PrinterObject();
  return printer.HasActivePrinter() ? printer.ActivePrinter().Device : "";
}

void ChangeActivePrinterByName(const std::string& device) {
  auto scope = tolvik::LogNamedScope(kUnit, "ChangeActivePrinterByName");
  IPrinterObject& printer = PrinterObject();
  const std::string current = printer.HasActivePrinter() ? printer.ActivePrinter().Device : "";
  LogFmt(tolvik::Format("ADevice: %s, Printer.ActivePrinter.Device: %s", device.c_str(),
                        current.c_str()));
  const int index = FindPrinter(printer, device, "");
  if (index < 0) return;
  printer.SetActivePrinter(index);
  LogFmt(tolvik::Format("Printer Changed: Printer.ActivePrinter.Device: %s",
                        printer.ActivePrinter().Device.c_str()));
}

void RequireRedirectedPrinter(const std::string& name) {
  const TRedirected redirected = Cfg_GetSharedPrinters();
  if (!redirected) return;
  // The list is compared by title, so a queue name is first turned into its title: a queue
  // "laser1" titled "Office Laser" is looked up as "Office Laser".
  const std::string title = TitleOfPrinter(name);
  if (title.empty() || IsOffered(redirected, title)) return;
  tolvik::LogWarning("Refused: printer \"" + name + "\" is not redirected");
  throw tolvik::Exception("Printer \"" + name +
                          "\" is not one of the redirected printers of this computer");
}

std::string GetActivePrinterName() {
  // The reset comes first, so that the installed check and the fallback in LoadGlbActivePrinter
  // see the renewed printer list.
  PrinterReset();
  LoadGlbActivePrinter();
  return GlbActivePrinter().Name;
}

void GetPrintersResponse(TPrintChannelPrintersResponse& response) {
  auto scope = tolvik::LogNamedScope(kUnit, "GetPrintersResponse");
  PrinterReset();
  LoadGlbActivePrinter();
  response = {};
  response.ResponseType = RESPONSE_TYPE_PRINTERS;

  // The universal printer: what the session is told is its printer.
  if (Cfg_GetSelectedPrinter().Name != "none") {
    const TPrinterRecord& glb = GlbActivePrinter();
    response.ActivePrinter = {UncToNameOn(glb.Name), glb.Driver, glb.Port};
  }
  const auto& universal = response.ActivePrinter;
  LogFmt(tolvik::Format("Universal Printer: Name: %s, Driver: %s, Port: %s", universal.Name.c_str(),
                        universal.Driver.c_str(), universal.Port.c_str()));

  if (auto shared = Cfg_GetSharedPrinters()) {
    tolvik::LogDebug("Get small data from configured shared printers ");
    for (auto it = shared->size(); it-- > 0;)
      if (!IsPrinterInstalled((*shared)[it])) shared->erase(shared->begin() + it);
    for (const std::string& entry : *shared) {
      TPrinterInfoSmall small;
      small.Name = UncToNameOn(entry);
      if (!small.Name.empty()) small.Driver = DriverOf(entry);
      LogFmt(tolvik::Format("Name: %s, Driver: %s, Port: %s", small.Name.c_str(),
                            small.Driver.c_str(), small.Port.c_str()));
      response.Printers.push_back(std::move(small));
    }
  } else {
    tolvik::LogDebug("Get small data from all printers");
    for (const auto& entry : PrinterObject().Printers()) {
      TPrinterInfoSmall small{UncToNameOn(entry.Title), entry.Driver, entry.Port};
      if (!small.Name.empty()) small.Driver = DriverOf(entry.Title);
      LogFmt(tolvik::Format("Name: %s, Driver: %s, Port: %s", small.Name.c_str(),
                            small.Driver.c_str(), small.Port.c_str()));
      response.Printers.push_back(std::move(small));
    }
  }
}

void GetPrinterInfoResponse(TPrintChannelInfoResponse& response) {
  auto scope = tolvik::LogNamedScope(kUnit, "GetPrinterInfoResponse");
  LoadGlbActivePrinter();
  PrinterReset();
  response = {};
  response.ResponseType = RESPONSE_TYPE_PRINTER_INFO;
  IPrinterObject& printer = PrinterObject();
  const TRedirected redirected = Cfg_GetSharedPrinters();

  const TPlatformPrinterEntry active = printer.ActivePrinter();
  if (IsOffered(redirected, active.Title)) {
    TPrinterInfo& info = response.ActivePrinter;
    info.Name = active.Title;
    info.IsDefault = true;
    FillDetails(info, active);
    info.PageSize.Code = GetActivePrinterPageSize(printer);
    TPaperList papers;
    GetActivePrinterPaperNames(printer, papers);
    for (const auto& [name, code] : papers)
      info.PageSizes.push_back({name, code});
    info.PageSize.Name = PaperName(papers, info.PageSize.Code);
  }

  tolvik::LogDebug("Get data from all printers");
  for (int i = 0; i < printer.Count(); ++i) {
    const TPlatformPrinterEntry entry = printer.Printer(i);
    if (!IsOffered(redirected, entry.Title)) continue;
    TPrinterInfo one;
    one.Name = entry.Title;
    LogFmt(tolvik::Format("Getting printer info of \"%s\"", one.Name.c_str()));
    one.IsDefault = entry.Device == active.Device;
    FillDetails(one, entry);
    one.PageSize.Code = GetPrinterPageSize(printer, i);
    // A fresh list per printer: a printer without papers must not show the previous one's.
    TPaperList own;
    GetAvailablePaperNames(printer, i, own);
    for (const auto& [name, code] : own)
      one.PageSizes.push_back({name, code});
    one.PageSize.Name = PaperName(own, one.PageSize.Code);
    response.Printers.push_back(std::move(one));
  }
}

void GetPrinterSettings(TPrinterSettings& settings) {
  IPrinterObject& printer = PrinterObject();
  const TPlatformPrinterEntry& active = printer.ActivePrinter();
  settings = {};
  if (IsOffered(Cfg_GetSharedPrinters(), active.Title))
    settings.ActivePrinter = {active.Device, active.Driver, active.Port};
  settings.DocTitle = printer.Title;
  settings.Orientation = printer.Orientation;
  settings.Copies = printer.Copies;
  settings.DPI_X = active.CurrentDPI().x;
  settings.DPI_Y = active.CurrentDPI().y;
  settings.PageSize = GetActivePrinterPageSize(printer);
}

void SetPrinterSettings(const TPrinterSettings& settings) {
  IPrinterObject& printer = PrinterObject();
  const TPrinterInfoSmall& wanted = settings.ActivePrinter;
  const TPlatformPrinterEntry& active = printer.ActivePrinter();
  if (!(SameTextAscii(active.Device, wanted.Name) && SameTextAscii(active.Driver, wanted.Driver) &&
        SameTextAscii(active.Port, wanted.Port))) {
    RequireRedirectedPrinter(wanted.Name);
    SelectPrinterByNameAndPort(wanted.Name, wanted.Driver, wanted.Port);
  }
  printer.Title = settings.DocTitle;
  printer.Orientation = settings.Orientation;
  if (settings.Copies > 0) printer.Copies = settings.Copies;
  if (settings.DPI_X != 0 && settings.DPI_Y != 0)
    printer.ActivePrinter().SelectDPI(settings.DPI_X, settings.DPI_Y);
  else
    printer.ActivePrinter().SelectDPI(1200, 1200);
  if (settings.PageSize > 0) SetActivePrinterPageSize(printer, settings.PageSize);
}

TPrintDialogChoice CurrentPrintDialogChoice() {
  IPrinterObject& printer = PrinterObject();
  TPrintDialogChoice choice;
  choice.Queue = printer.ActivePrinter().Queue;
  choice.Copies = printer.Copies;
  choice.Orientation = printer.Orientation;
  return choice;
}

void ApplyPrintDialogChoice(const TPrintDialogChoice& choice) {
  IPrinterObject& printer = PrinterObject();
  const int active = printer.HasActivePrinter() ? printer.ActiveIndex() : -1;
  for (int i = 0; i < printer.Count(); ++i)
    if (printer.Printer(i).Queue == choice.Queue && i != active) printer.SetActivePrinter(i);
  printer.Copies = choice.Copies;
  printer.Orientation = choice.Orientation;
  if (choice.PaperCode > 0) SetActivePrinterPageSize(printer, choice.PaperCode);
}

} // namespace solvanta::print
