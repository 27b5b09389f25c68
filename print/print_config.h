// The plug-in's configuration: the selected printer and the redirected printers, kept in the
// "LocalServer.ini" the Agent keeps its own settings in (sdk/local_server_ini.h: the file's path
// and the locked read-modify-write every writer of it goes through). Each side writes only its own
// sections.
#pragma once

#include "platform/ini.h"
#include "sdk/local_server_ini.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace solvanta::print {

inline constexpr const char* CFG_SECTION_PRINT = "CHANNEL_PLUGINS_PRINT";
inline constexpr const char* CFG_SECTION_PRINT_LIST = "CHANNEL_PLUGINS_PRINT_LIST";
inline constexpr const char* CFG_SELECTED_NAME = "SelectedPrinter_Name";
inline constexpr const char* CFG_SELECTED_DRIVER = "SelectedPrinter_Driver";
inline constexpr const char* CFG_SELECTED_PORT = "SelectedPrinter_Port";
// What one sender may make the plug-in hold. A section of its own, so that a Reset of the printer
// choice in the setup window keeps it.
inline constexpr const char* CFG_SECTION_PRINT_LIMITS = "CHANNEL_PLUGINS_PRINT_LIMITS";
inline constexpr const char* CFG_MAX_JOBS_PER_CHANNEL = "MaxJobsPerChannel";
inline constexpr const char* CFG_MAX_JOB_BYTES = "MaxJobBytes";
inline constexpr const char* CFG_MAX_TOTAL_BYTES = "MaxTotalBytes";
inline constexpr const char* CFG_MAX_IMAGE_PIXELS = "MaxImagePixels";
inline constexpr const char* CFG_MAX_STREAMING_JOBS = "MaxStreamingJobs";

struct TPrinterRecord {
  std::string Name;
  std::string Driver;
  std::string Port;
  bool operator==(const TPrinterRecord&) const = default;
};

// The shared file, as the plug-in's code names it.
using pylox::GetCfgfileName;
using pylox::LoadLocalServerIni;
using pylox::LOCAL_SERVER_INI_LOCK;
using pylox::UpdateLocalServerIni;

// The bounds of print jobs. Each setting is a positive whole number; a missing one, or one that
// is not such a number, takes its default (the latter is logged).
struct TPrintLimits {
  std::uint64_t JobsPerChannel = 16;     // open jobs of one channel
  std::uint64_t JobBytes = 1ull << 30;   // bytes one job was sent (1 GiB)
  std::uint64_t TotalBytes = 4ull << 30; // bytes all open jobs were sent (4 GiB)
  // Pixels of one image of a bitmap job: a whole Letter or A4 page at 600 dpi (about 35 million)
  // fits; each pixel costs 4 bytes of the Agent's memory while the page is drawn.
  std::uint64_t ImagePixels = 40ull * 1000 * 1000;
  // Raw jobs that stream to the spooler while they arrive, each over a connection of its own.
  // The spooler serves a bounded number of connections (CUPS: 100 by default, for every program
  // of the machine); further raw jobs are kept in the job folder and sent whole at their end.
  std::uint64_t StreamingJobs = 32;
  bool operator==(const TPrintLimits&) const = default;
};
TPrintLimits Cfg_GetPrintLimits();

TPrinterRecord Cfg_GetSelectedPrinter();
// The redirected printers in key order, or nothing when the section is missing (an empty section
// gives an empty list).
std::optional<std::vector<std::string>> Cfg_GetSharedPrinters();

// Writes the selected printer and the redirected printers (an empty list leaves the section
// present without keys).
void Cfg_SaveConfig(const TPrinterRecord& selected, const std::vector<std::string>& shared);
// Erases both sections.
void Cfg_ClearConfig();

} // namespace solvanta::print
