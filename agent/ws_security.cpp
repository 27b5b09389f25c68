#include "agent/ws_security.h"

#include "agent/connector_ws.h"
#include "platform/ini.h"
#include "platform/platform.h"

namespace pylox {

namespace {

std::string Trimmed(const char* value) {
  const std::string text = value != nullptr ? value : "";
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string Resolved(const std::string& file, const std::string& iniFile) {
  if (file.empty() || file.front() == PLATFORM_PATH_DELIMITER) return file;
  const size_t slash = iniFile.rfind(PLATFORM_PATH_DELIMITER);
  return slash == std::string::npos ? file : iniFile.substr(0, slash + 1) + file;
}

} // namespace

TWSSecuritySettings ReadWSSecuritySettings(const std::string& iniFile) {
  TWSSecuritySettings settings;
  platform::TIniFile ini;
  if (ini.LoadFile(iniFile.c_str()) < 0) return settings;
  settings.CertFile = Resolved(Trimmed(ini.GetValue(WS_SECTION, "CertFile", "")), iniFile);
  settings.KeyFile = Resolved(Trimmed(ini.GetValue(WS_SECTION, "KeyFile", "")), iniFile);
  settings.AllowedOrigins = Trimmed(ini.GetValue(WS_SECTION, "AllowedOrigins", ""));
  return settings;
}

void ApplyWSSecuritySettings(const TWSSecuritySettings& settings, TChannelsConnectorWS& connector) {
  connector.SetCertFile(settings.CertFile);
  connector.SetKeyFile(settings.KeyFile);
  connector.SetAllowedOrigins(settings.AllowedOrigins);
}

} // namespace pylox
