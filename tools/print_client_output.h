// solvanta-print: how answers and progress are shown, as readable text or as JSON.
#pragma once

#include "print/messages.h"

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace solvanta::print_client {

void ShowPrinters(std::ostream& out, const print::TPrintChannelPrintersResponse& reply, bool json);
void ShowInfo(std::ostream& out, const print::TPrintChannelInfoResponse& reply, bool json);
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
