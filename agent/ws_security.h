// Who may connect to the Agent and how, from section "WS" of the Agent's configuration file: the
// TLS certificate and key for "wss", the web origins the user allowed ("AllowedOrigins") and
// denied ("DeniedOrigins"), both comma-separated lists of scheme://host[:port]. An empty
// AllowedOrigins allows no page at all.
#pragma once

#include "agent/access_policy.h"

#include <memory>
#include <string>

namespace pylox {

class TChannelsConnectorWS;

inline constexpr const char* WS_SECTION = "WS";
inline constexpr const char* WS_ALLOWED_ORIGINS = "AllowedOrigins";
inline constexpr const char* WS_DENIED_ORIGINS = "DeniedOrigins";

struct TWSSecuritySettings {
  std::string CertFile;       // PEM certificate (chain) for wss; relative to the ini's folder
  std::string KeyFile;        // PEM private key for wss; relative to the ini's folder
  std::string AllowedOrigins; // comma-separated; empty: no page is allowed yet
};

// Keys "CertFile", "KeyFile" and "AllowedOrigins" of section "WS"; missing keys (or file) stay
// empty. Relative file names are taken from the ini file's folder.
TWSSecuritySettings ReadWSSecuritySettings(const std::string& iniFile);

// Hands the settings to the connector; they apply from its next start.
void ApplyWSSecuritySettings(const TWSSecuritySettings& settings, TChannelsConnectorWS& connector);

// The user's answers about origins, kept in section "WS" of "LocalServer.ini" (the file of
// GetCfgfileName), written under the lock every writer of that file takes.
class TIniOriginStore : public IOriginStore {
public:
  TOriginLists Load() override;
  void Remember(const std::string& origin, bool allowed) override;
  void Forget(const std::string& origin) override;
  // "put this line in section [WS] of <file>: AllowedOrigins=<the list with origin added>".
  std::string HowToAllow(const std::string& origin) override;
};

} // namespace pylox
