// The plug-in's active printer and the data of the informational replies: the printers list,
// the printer details and the print settings. All of it runs on the plug-in's delivering thread
// (serialised by the plug-in), except LoadGlbActivePrinter during Init.
#pragma once

#include "print/messages.h"
#include "print/print_config.h"

#include <string>

namespace solvanta::print {

// The printer documents go to when a request names none. Empty until the first
// LoadGlbActivePrinter.
TPrinterRecord& GlbActivePrinter();

// Drops the platform printer list and makes the system's default printer active; raises "There is
// no default printer currently selected" without one.
void PrinterReset();
// The configured printer when it is installed, else the platform's active printer, else
// unchanged; an empty driver is looked up.
void LoadGlbActivePrinter();
bool IsPrinterInstalled(const std::string& title);
// Makes the first printer with that device name (and, when the printer has a port, that port)
// active. False when there is none; the driver is not compared.
bool SelectPrinterByNameAndPort(const std::string& name, const std::string& driver,
                                const std::string& port);
void ChangeActivePrinterByName(const std::string& device);
std::string GetActivePrinterName();

void GetPrintersResponse(TPrintChannelPrintersResponse& response);
void GetPrinterInfoResponse(TPrintChannelInfoResponse& response);
void GetPrinterSettings(TPrinterSettings& settings);
void SetPrinterSettings(const TPrinterSettings& settings);
// The print dialog for the platform printer, modal; the user's choices apply to it.
void ShowPrintDialog();

} // namespace solvanta::print
