/*
 * Converts printer names between their two written forms, scales a picture to a page, and reads or
 * sets paper sizes through the printer object. The paper functions for the active printer first
 * look up its list position with ActivePrinterIndex and then use the functions that take an index.
 * Nothing is cached here, so each call sees the printer object's list as it is then.
 */
#include "print/printer_details.h"

#include "runtime/log.h"

#include <cmath>

namespace solvanta::print {

namespace {

constexpr const char* kUnit = "Solvanta.Channels.Print.WinExtended";

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool SameTextAscii(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// The first " on " splits the name, so a printer name before it cannot contain one itself.
std::string NameOnToUnc(const std::string& name) {
  const auto on = name.find(" on ");
  if (on == std::string::npos) return name;
  return "\\\\" + name.substr(on + 4) + "\\" + name.substr(0, on);
}

std::string UncToNameOn(const std::string& name) {
  if (name.rfind("\\\\", 0) != 0) return name;
  const auto last = name.find_last_of('\\');
  // With no backslash after the leading pair there is no server part to move, so the name is kept.
  if (last < 2) return name;
  return name.substr(last + 1) + " on " + name.substr(2, last - 2);
}

// A resolution the printer does not list leaves the current choice as it was.
void TPlatformPrinterEntry::SelectDPI(std::int32_t x, std::int32_t y) {
  for (std::size_t i = 0; i < DPIs.size(); ++i) {
    if (DPIs[i].x == x && DPIs[i].y == y) {
      DPIIndex = static_cast<int>(i);
      return;
    }
  }
}

// Width is fitted first, and height decides only when the result is too tall: 1000 x 2000 on 600 x
// 800 gives 600 x 1200, then 400 x 800. Both w and h are divisors and must not be zero.
std::pair<int, int> FitToPage(int w, int h, int pw, int ph) {
  double scale = static_cast<double>(pw) / w;
  int dw = pw;
  int dh = static_cast<int>(std::nearbyint(h * scale));
  if (dh > ph) {
    scale = static_cast<double>(ph) / h;
    dh = ph;
    dw = static_cast<int>(std::nearbyint(w * scale));
  }
  return {dw, dh};
}

std::int32_t GetPrinterPageSize(IPrinterObject& printer, int index) {
  auto scope = tolvik::LogNamedScope(kUnit, "GetPrinterPageSize");
  if (index >= printer.Count()) return 0;
  // Code 0 means no paper was set in this process, so the printer's default applies, as it does
  // for index -1.
  if (index >= 0 && printer.Printer(index).PaperCode != 0) return printer.Printer(index).PaperCode;
  return printer.DefaultPaperCode(index);
}

int ActivePrinterIndex(IPrinterObject& printer) {
  if (!printer.HasActivePrinter()) return -1;
  const TPlatformPrinterEntry active = printer.ActivePrinter();
  for (int i = 0; i < printer.Count(); ++i) {
    const auto& entry = printer.Printer(i);
    // The port is compared only when the active printer names one.
    if (SameTextAscii(entry.Device, active.Device) &&
        (active.Port.empty() || SameTextAscii(entry.Port, active.Port)))
      return i;
  }
  return -1;
}

std::int32_t GetActivePrinterPageSize(IPrinterObject& printer) {
  // An active printer missing from the list gives -1, and so the default printer's paper.
  return GetPrinterPageSize(printer, ActivePrinterIndex(printer));
}

void SetActivePrinterPageSize(IPrinterObject& printer, std::int32_t code) {
  const int index = ActivePrinterIndex(printer);
  // The paper belongs to the active printer's settings in this process, as a device mode handed
  // to the printer object would; a printer with no list entry has nothing to hold it.
  if (index < 0) return;
  printer.Printer(index).PaperCode = code;
}

void GetAvailablePaperNames(IPrinterObject& printer, int index, TPaperList& list) {
  auto scope = tolvik::LogNamedScope(kUnit, "GetAvailablePaperNames");
  TPaperList papers = printer.PaperList(index);
  if (!papers.empty()) list = std::move(papers);
}

void GetActivePrinterPaperNames(IPrinterObject& printer, TPaperList& list) {
  const int index = ActivePrinterIndex(printer);
  if (index >= 0) GetAvailablePaperNames(printer, index, list);
}

} // namespace solvanta::print
