// The spooler's status flags as the setup window shows them.
#include "print/win32/printer_state.h"

#include <gtest/gtest.h>

using solvanta::print::win32::PrinterStateText;

// Runs PrinterStateText over a table of status and attribute flags and compares the text with the
// expected string. The rows fix the precedence: paused beats paper out, a jam beats printing, and
// pending deletion adds a suffix to the state instead of replacing it.
TEST(PrinterState, NamesTheSpoolersStatus) {
  struct TCase {
    DWORD Status;
    DWORD Attributes;
    const char* Shown;
  };
  const TCase cases[] = {
      {0, 0, "idle"},
      {PRINTER_STATUS_PRINTING, 0, "printing"},
      {PRINTER_STATUS_PROCESSING | PRINTER_STATUS_WARMING_UP, 0, "printing"},
      {PRINTER_STATUS_PAUSED, 0, "paused"},
      // Paused wins over the trouble a paused printer may also have.
      {PRINTER_STATUS_PAUSED | PRINTER_STATUS_PAPER_OUT, 0, "paused"},
      {PRINTER_STATUS_PAPER_JAM | PRINTER_STATUS_PRINTING, 0, "stopped"},
      {PRINTER_STATUS_OFFLINE, 0, "stopped"},
      {PRINTER_STATUS_DOOR_OPEN, 0, "stopped"},
      {0, PRINTER_ATTRIBUTE_WORK_OFFLINE, "stopped"},
      {PRINTER_STATUS_PENDING_DELETION, 0, "idle, not accepting jobs"},
      {PRINTER_STATUS_PENDING_DELETION | PRINTER_STATUS_PAUSED, 0, "paused, not accepting jobs"},
  };
  for (const TCase& c : cases) {
    // The trace prints both flag words in hex; without it a failing row would show just the two
    // texts.
    SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << c.Status << " attributes 0x"
                                    << c.Attributes);
    EXPECT_EQ(PrinterStateText(c.Status, c.Attributes), c.Shown);
  }
}
