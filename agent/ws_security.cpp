/*
 * Turns the "WS" section of an ini file into connector settings and keeps the user's answers about
 * web origins there. Settings go one way: read from a named file, trimmed, then handed to the
 * connector. Answers go both ways through the local server ini, where each change rereads both
 * lists, edits them in memory and writes back what it changed.
 */
#include "agent/ws_security.h"

#include "agent/connector_ws.h"
#include "platform/ini.h"
#include "platform/platform.h"
#include "sdk/local_server_ini.h"

#include <algorithm>

namespace pylox {

namespace {

std::string Trimmed(const char* value) {
  const std::string text = value != nullptr ? value : "";
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // Both ends are inclusive, hence the + 1: for " ab " first is 1 and last is 2, so 2 characters
  // are kept.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string Resolved(const std::string& file, const std::string& iniFile) {
  // An empty name must stay empty; joined to the folder it would look like a configured file.
  if (file.empty() || file.front() == PLATFORM_PATH_DELIMITER) return file;
  const size_t slash = iniFile.rfind(PLATFORM_PATH_DELIMITER);
  // The delimiter is kept: "/etc/a.ini" with "c.pem" gives "/etc/c.pem".
  return slash == std::string::npos ? file : iniFile.substr(0, slash + 1) + file;
}

TOriginLists ListsOf(const platform::TIniFile& ini) {
  return {SplitOriginList(ini.GetValue(WS_SECTION, WS_ALLOWED_ORIGINS, "")),
          SplitOriginList(ini.GetValue(WS_SECTION, WS_DENIED_ORIGINS, ""))};
}

void WriteList(platform::TIniFile& ini, const char* key, const std::vector<std::string>& list) {
  ini.SetValue(WS_SECTION, key, JoinOriginList(list).c_str());
}

void Without(std::vector<std::string>& list, const std::string& origin) {
  list.erase(std::remove(list.begin(), list.end(), origin), list.end());
}

} // namespace

TWSSecuritySettings ReadWSSecuritySettings(const std::string& iniFile) {
  TWSSecuritySettings settings;
  platform::TIniFile ini;
  if (ini.LoadFile(iniFile.c_str()) < 0) return settings;
  settings.CertFile = Resolved(Trimmed(ini.GetValue(WS_SECTION, "CertFile", "")), iniFile);
  settings.KeyFile = Resolved(Trimmed(ini.GetValue(WS_SECTION, "KeyFile", "")), iniFile);
  settings.AllowedOrigins = Trimmed(ini.GetValue(WS_SECTION, WS_ALLOWED_ORIGINS, ""));
  return settings;
}

void ApplyWSSecuritySettings(const TWSSecuritySettings& settings, TChannelsConnectorWS& connector) {
  connector.SetCertFile(settings.CertFile);
  connector.SetKeyFile(settings.KeyFile);
  connector.SetAllowedOrigins(settings.AllowedOrigins);
}

TOriginLists TIniOriginStore::Load() {
  platform::TIniFile ini;
  LoadLocalServerIni(ini);
  return ListsOf(ini);
}

void TIniOriginStore::Remember(const std::string& origin, bool allowed) {
  UpdateLocalServerIni([&](platform::TIniFile& ini) {
    // Read inside the update, so the edit starts from the file's present lists and not from an
    // earlier Load.
    TOriginLists lists = ListsOf(ini);
    // Taking the origin out of both lists first lets a new answer replace the old one and prevents
    // duplicates.
    Without(lists.Allowed, origin);
    Without(lists.Denied, origin);
    (allowed ? lists.Allowed : lists.Denied).push_back(origin);
    WriteList(ini, WS_ALLOWED_ORIGINS, lists.Allowed);
    WriteList(ini, WS_DENIED_ORIGINS, lists.Denied);
  });
}

void TIniOriginStore::Forget(const std::string& origin) {
  UpdateLocalServerIni([&](platform::TIniFile& ini) {
    TOriginLists lists = ListsOf(ini);
    // Only an allowance is withdrawn; a denied origin stays denied.
    Without(lists.Allowed, origin);
    WriteList(ini, WS_ALLOWED_ORIGINS, lists.Allowed);
  });
}

std::string TIniOriginStore::HowToAllow(const std::string& origin) {
  std::vector<std::string> allowed;
  std::string file = "LocalServer.ini";
  try {
    // Set before Load, so the real file name survives if loading throws.
    file = GetCfgfileName();
    allowed = Load().Allowed;
  } catch (const std::exception&) {
    // The line is still worth showing with the origin alone.
  }
  if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) allowed.push_back(origin);
  return "put this line in section [" + std::string(WS_SECTION) + "] of " + file + ": " +
         WS_ALLOWED_ORIGINS + "=" + JoinOriginList(allowed);
}

} // namespace pylox
