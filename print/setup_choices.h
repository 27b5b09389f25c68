// What the printer setup window shows and writes, apart from drawing it: filled from the printers
// and the configuration, changed by the user's choices, and turned into what Apply writes. The
// Win32 dialog is a thin shell over this; it has no UI framework and no printing system in it,
// so that it is tested on its own on every system.
#pragma once

#include "print/print_config.h"

#include <optional>
#include <string>
#include <vector>

namespace solvanta::print {

inline constexpr const char* SETUP_NONE_ENTRY = "< none >";

// A printer as the window lists it: its name as the printer object gives it (the UNC form for a
// network printer), driver, port, and state ("idle", "stopped", ...; empty when not known).
struct TSetupPrinter {
  std::string Title;
  std::string Driver;
  std::string Port;
  std::string State;
};

// One entry of the list of redirected printers.
struct TSetupEntry {
  std::string Shown; // "Laser on SRV01" for \\SRV01\Laser
  std::string State;
  bool Checked = false;
};

// What Apply writes: either the configuration cleared (after Reset) or the chosen printer and
// the checked printers.
struct TSetupWrite {
  bool Clear = false;
  TPrinterRecord Selected;
  std::vector<std::string> Shared;
  bool operator==(const TSetupWrite&) const = default;
};

class TSetupChoices {
public:
  // Fills the choices: printers in the printer object's order, the active printer (empty title:
  // none), and the configuration as read (selected printer, redirected printers or nothing when
  // the section is missing).
  void Load(std::vector<TSetupPrinter> printers, const TPrinterRecord& active,
            const TPrinterRecord& selected,
            const std::optional<std::vector<std::string>>& shared);

  // The default printer's list: "< none >" first, then one entry per printer.
  std::vector<std::string> Choices() const;
  int Chosen() const { return FChosen; }
  const std::vector<TSetupEntry>& Entries() const { return FEntries; }
  const std::vector<TSetupPrinter>& Printers() const { return FPrinters; }

  bool ApplyEnabled() const { return FApplyEnabled; }
  bool ResetEnabled() const { return FResetEnabled; }
  bool MustReset() const { return FMustReset; }
  // Closing asks "Are you sure you want to discard the changes?" while there are unsaved ones.
  bool CloseAsks() const { return FApplyEnabled; }

  // The user's changes. Out-of-range indexes are ignored.
  void Choose(int index);
  void Check(int entry, bool checked);
  // Shows the active printer chosen and every printer checked; the next Apply clears the
  // configuration unless something is changed before it.
  void Reset();
  // What Apply writes; the choices are unchanged afterwards (Apply disabled, Reset enabled).
  // Write it with WriteSetupChoice.
  TSetupWrite Apply();

  // What the chosen default printer means, with its state, in plain text.
  std::string ChosenHelp() const;

private:
  void Changed();

  std::vector<TSetupPrinter> FPrinters;
  std::vector<TSetupEntry> FEntries;
  std::string FActiveTitle;
  int FChosen = 0;
  bool FApplyEnabled = false;
  bool FResetEnabled = false;
  bool FMustReset = false;
};

// Writes what Apply gave to LocalServer.ini (print_config.h).
void WriteSetupChoice(const TSetupWrite& write);

} // namespace solvanta::print
