// The Agent's own settings in "LocalServer.ini" (folder "Solvanta" of the user's configuration
// folder): section "WS" with the protocol and the first port to offer, and the list of hosted
// plug-ins in section "CHANNEL_PLUGINS". The print plug-in keeps its sections in the same file;
// both write through the same locked read-modify-write, so neither loses the other's sections.
#pragma once

#include "sdk/local_server_ini.h"

#include <string>
#include <vector>

namespace pylox {

inline constexpr const char* CFG_SECTION_WS = "WS";
inline constexpr const char* CFG_SECTION_PLUGINS = "CHANNEL_PLUGINS";
inline constexpr const char* CFG_DEFAULT_PROTOCOL = "ws";
inline constexpr int CFG_DEFAULT_PORT = 6588;
inline constexpr const char* CFG_BINDING = "127.0.0.1";

struct TAgentConfig {
  std::string Protocol = CFG_DEFAULT_PROTOCOL;
  int Port = CFG_DEFAULT_PORT;
};

// "Protocol" (default "ws") and "Port" (a missing value or one of 1 or less gives 6588).
TAgentConfig LoadConfig();

// Writes "Binding", "Protocol" and "Port", and replaces section "CHANNEL_PLUGINS" with one
// "Lib<n>" per plug-in path, numbered from 0 in list order. Other sections stay as they are.
void SaveConfig(const TAgentConfig& config, const std::vector<std::string>& plugins);

} // namespace pylox
