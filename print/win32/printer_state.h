// A printer's state in the words the setup window shows on every system ("idle", "printing",
// "stopped", "paused", with ", not accepting jobs" when it takes none), from the spooler's status
// flags and attributes (GetPrinterW level 2).
#pragma once

#include <windows.h>

#include <winspool.h>

#include <string>

namespace solvanta::print::win32 {

inline std::string PrinterStateText(DWORD status, DWORD attributes) {
  // Anything that keeps the printer from printing until someone sees to it.
  constexpr DWORD kTrouble = PRINTER_STATUS_ERROR | PRINTER_STATUS_PAPER_JAM |
                             PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_PAPER_PROBLEM |
                             PRINTER_STATUS_OFFLINE | PRINTER_STATUS_OUTPUT_BIN_FULL |
                             PRINTER_STATUS_NOT_AVAILABLE | PRINTER_STATUS_NO_TONER |
                             PRINTER_STATUS_USER_INTERVENTION | PRINTER_STATUS_DOOR_OPEN |
                             PRINTER_STATUS_SERVER_UNKNOWN;
  constexpr DWORD kBusy = PRINTER_STATUS_PRINTING | PRINTER_STATUS_PROCESSING |
                          PRINTER_STATUS_BUSY | PRINTER_STATUS_WARMING_UP;
  std::string text;
  if ((status & PRINTER_STATUS_PAUSED) != 0) {
    text = "paused";
  } else if ((status & kTrouble) != 0 || (attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) != 0) {
    text = "stopped";
  } else if ((status & kBusy) != 0) {
    text = "printing";
  } else {
    text = "idle";
  }
  if ((status & PRINTER_STATUS_PENDING_DELETION) != 0) text += ", not accepting jobs";
  return text;
}

} // namespace solvanta::print::win32
