// Platform-free operations on printers that the plug-in's logic and the back-ends share: the two
// written forms of a network printer's name, printer name comparison, and the papers of the
// printer object's printers.
#pragma once

#include "print/print_backend.h"

#include <cstdint>
#include <string>

namespace solvanta::print {

// ASCII letters a-z folded only, as every printer name comparison of the plug-in does.
bool SameTextAscii(const std::string& a, const std::string& b);

// --- printer names ----------------------------------------------------------------------------

// "Laser on SRV01" -> "\\SRV01\Laser"; any name containing " on " is converted.
std::string NameOnToUnc(const std::string& name);
// "\\SRV01\Laser" -> "Laser on SRV01"; other names unchanged.
std::string UncToNameOn(const std::string& name);

// --- papers -----------------------------------------------------------------------------------
// Paper codes are the Windows paper size codes: 1 Letter, 9 A4, ... A printer index is a position
// in the printer object's list; -1 is the default printer.

std::int32_t GetPrinterPageSize(IPrinterObject& printer, int index);
std::int32_t GetActivePrinterPageSize(IPrinterObject& printer);
void SetActivePrinterPageSize(IPrinterObject& printer, std::int32_t code);
// Leaves the list as it is when the printer reports no papers.
void GetAvailablePaperNames(IPrinterObject& printer, int index, TPaperList& list);
void GetActivePrinterPaperNames(IPrinterObject& printer, TPaperList& list);
// Position of the printer object's active printer in its list, -1 when it is not found.
int ActivePrinterIndex(IPrinterObject& printer);

} // namespace solvanta::print
