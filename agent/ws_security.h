// Who may connect to the Agent and how: the TLS certificate and key for "wss" and the web origins
// allowed to open a connection, read from section "WS" of the Agent's configuration file.
#pragma once

#include <string>

namespace pylox {

class TChannelsConnectorWS;

inline constexpr const char* WS_SECTION = "WS";

struct TWSSecuritySettings {
  std::string CertFile;       // PEM certificate (chain) for wss; relative to the ini's folder
  std::string KeyFile;        // PEM private key for wss; relative to the ini's folder
  std::string AllowedOrigins; // comma-separated; empty: any origin
};

// Keys "CertFile", "KeyFile" and "AllowedOrigins" of section "WS"; missing keys (or file) stay
// empty. Relative file names are taken from the ini file's folder.
TWSSecuritySettings ReadWSSecuritySettings(const std::string& iniFile);

// Hands the settings to the connector; they apply from its next start.
void ApplyWSSecuritySettings(const TWSSecuritySettings& settings, TChannelsConnectorWS& connector);

} // namespace pylox
