// solvanta-print: how answers and progress are shown, as readable text or as JSON.
#pragma once

#include "print/messages.h"

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace solvanta::print_client {

// The one name a printer is shown under: a network printer's "\\\\server\\queue" as "queue on
// server", the form of the printers list; other names as they are. JSON keeps the names as sent.
std::string DisplayPrinterName(const std::string& name);
// A paper with its size when its code is a known one ("A4 (210 × 297 mm)"), the name alone
// otherwise, and empty for an unnamed paper of no known code.
std::string PaperText(const print::TPageSize& paper);
// Columns to wrap long lists to: the terminal's, else $COLUMNS, else 80.
int OutputWidth();

// Why the channel "print" did not come to be linked before the deadline, from what the channel
// library reported: no connection (the gateway connector never reported its link up), or a
// connection but no link (nothing at the far end opened the channel "print").
enum class TNoLink { NotConnected, NotLinked };
// The one line that says what failed and what to do next. url is the address the session's
// gateway connector links to (a gateway, or straight to an Agent when it carries the Agent's
// secret as agentsecret=); it is shown without its query, where secrets are.
std::string NoLinkText(TNoLink what, const std::string& url, int seconds);
// The address without its query and fragment.
std::string ShownAddress(const std::string& url);
// The link's address as the channel library would take it when the command line names none: url=
// of [Gateway] in the settings file text, else the library's default gateway.
std::string ConfiguredUrl(const std::string& iniText);

void ShowPrinters(std::ostream& out, const print::TPrintChannelPrintersResponse& reply, bool json);
// Lists (resolutions, papers) are wrapped to width columns.
void ShowInfo(std::ostream& out, const print::TPrintChannelInfoResponse& reply, bool json,
              int width = 80);
void ShowStatus(std::ostream& out, const print::TPrinterStatusResponse& reply, bool json);
void ShowSettings(std::ostream& out, const print::TPrinterSettings& settings, bool json);
void ShowActivePrinter(std::ostream& out, const print::TPrinterInfoSmall& printer, bool json);

// The outcome of one file, for the summary line or JSON object.
struct TJobReport {
  std::string File;
  std::string Job; // the GUID; empty when no job was begun
  std::string Type;
  std::string Printer; // as asked; empty: the active printer
  std::string Title;
  std::uint64_t Bytes = 0;
  double Seconds = 0;
  bool Printed = false;
  std::string Error; // when not printed
};
void ShowJob(std::ostream& out, const TJobReport& report, bool json);

// Bytes the plug-in has acknowledged out of a file's size, with the rate: a bar redrawn in place
// on a terminal, a line per tenth otherwise, nothing in JSON mode.
class TProgress {
public:
  enum class TStyle { None, Bar, Lines };
  TProgress(std::ostream& out, TStyle style, std::string name, std::uint64_t total);
  void Update(std::uint64_t acknowledged);
  // Ends the bar's line, so that what follows (an error too) starts on a line of its own.
  void Finish();

private:
  std::ostream& FOut;
  TStyle FStyle;
  std::string FName;
  std::uint64_t FTotal;
  std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point FLastDraw{};
  int FLastTenth = 0;
  bool FDrawn = false;
};

// MiB per second of `bytes` in `seconds`, as text with one decimal.
std::string Rate(std::uint64_t bytes, double seconds);

} // namespace solvanta::print_client
