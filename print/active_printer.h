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
// Device name of the printer object's active printer (the default printer when none was chosen),
// empty when there is none.
std::string ActivePlatformPrinterDevice();
std::string GetActivePrinterName();

// With a redirected-printers list (Cfg_GetSharedPrinters), raises "Printer \"<name>\" is not one
// of the redirected printers of this computer" for an installed printer not on it, named by its
// title or its CUPS queue. Without a list, or for a name no printer has, nothing happens (the
// request then goes on as it would).
void RequireRedirectedPrinter(const std::string& name);

void GetPrintersResponse(TPrintChannelPrintersResponse& response);
// With a redirected-printers list, only the printers on it are described (the active printer too).
void GetPrinterInfoResponse(TPrintChannelInfoResponse& response);
// With a redirected-printers list, an active printer not on it is reported without a name.
void GetPrinterSettings(TPrinterSettings& settings);
// A change to a printer outside the redirected printers is refused (RequireRedirectedPrinter).
void SetPrinterSettings(const TPrinterSettings& settings);

// The print dialog works on what the platform printer has chosen: its printer's queue, copies,
// orientation and paper. Reading and applying run under the plug-in lock; the dialog itself runs
// without it (print_dialog.h).
struct TPrintDialogChoice {
  std::string Queue;
  std::int32_t Copies = 1;
  std::int32_t Orientation = 0; // 0 portrait, 1 landscape
  std::int32_t PaperCode = 0;   // 0: unchanged
};
TPrintDialogChoice CurrentPrintDialogChoice();
// The user's choices apply to the platform printer. Raises "Printing in progress" when the printer
// would change while a bitmap document is open.
void ApplyPrintDialogChoice(const TPrintDialogChoice& choice);

} // namespace solvanta::print
