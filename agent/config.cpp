/*
 * Loads and saves the Agent's settings through the shared ini helpers. LoadConfig brings the
 * stored port into a usable range, and SaveConfig makes its changes inside one update callback.
 */
#include "agent/config.h"

#include "runtime/format.h"
#include "runtime/log.h"

#include <string>

namespace pylox {

TAgentConfig LoadConfig() {
  auto scope = tolvik::LogNamedScope("Pylox.LocalServer.Main", "LoadConfig");
  platform::TIniFile ini;
  LoadLocalServerIni(ini);
  TAgentConfig config;
  config.Protocol = ini.GetValue(CFG_SECTION_WS, "Protocol", CFG_DEFAULT_PROTOCOL);
  // The fallback 1 lets a missing port take the same branch as a stored 0 or 1, which gives 6588.
  const long port = ini.GetLongValue(CFG_SECTION_WS, "Port", 1);
  // A port beyond 65535 is kept out of range: the port search then starts at a random port.
  config.Port = port <= 1 ? CFG_DEFAULT_PORT : static_cast<int>(port > 65536 ? 65536 : port);
  tolvik::LogMessage(
      tolvik::Format("FProtocol: %s, FPort: %d", config.Protocol.c_str(), config.Port));
  return config;
}

void SaveConfig(const TAgentConfig& config, const std::vector<std::string>& plugins) {
  auto scope = tolvik::LogNamedScope("Pylox.LocalServer.Main", "SaveConfig");
  UpdateLocalServerIni([&](platform::TIniFile& ini) {
    ini.SetValue(CFG_SECTION_WS, "Binding", CFG_BINDING);
    ini.SetValue(CFG_SECTION_WS, "Protocol", config.Protocol.c_str());
    ini.SetLongValue(CFG_SECTION_WS, "Port", config.Port);
    // The old list goes first: with three plug-ins stored and two to save, "Lib2" would otherwise
    // stay behind.
    ini.Delete(CFG_SECTION_PLUGINS, nullptr);
    for (std::size_t i = 0; i < plugins.size(); ++i) {
      const std::string key = "Lib" + std::to_string(i);
      ini.SetValue(CFG_SECTION_PLUGINS, key.c_str(), plugins[i].c_str());
    }
  });
}

} // namespace pylox
