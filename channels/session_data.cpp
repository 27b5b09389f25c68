// Session data discovery: where a client-mode manager finds its session id, network, broker and
// gateway address, and how it hands the session id back to the session host.
#include "channels/channels.h"

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "runtime/log.h"
#include "runtime/unicode.h"

#include "platform/ini.h"
#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <string_view>

namespace pylox {

namespace {

constexpr std::int32_t CMD_EXT_SESSION_ID = 1;
constexpr std::int32_t CMD_EXT_REQUEST_SESSIONID = 10;
constexpr std::int32_t CMD_EXT_REQUEST_URL = 11;
constexpr std::int32_t CMD_EXT_REQUEST_NETWORKID = 12;
constexpr std::int32_t CMD_EXT_REQUEST_JSON = 13;

constexpr std::size_t kParameterBufferUnits = 1024;
constexpr const char* kHostExport = "DLLExtChannelCmd";
constexpr const char* kIniFileName = "Solvanta.Channels.ini";
constexpr const char* kDefaultUrl = "http://127.0.0.1:7880/";

// A member's value as text: a string's content, a number's or a Boolean's text. Anything else
// leaves the field as it is.
void TakeMember(const nlohmann::json& object, const char* member, std::string& field) {
  auto it = object.find(member);
  if (it == object.end()) return;
  if (it->is_string()) {
    field = it->get<std::string>();
  } else if (it->is_number() || it->is_boolean()) {
    field = it->dump();
  }
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind(PLATFORM_PATH_DELIMITER);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace

void TChannelMgr::ParseSessionData(const std::string& text) {
  nlohmann::json data = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (data.is_discarded() || !data.is_object()) return;
  TakeMember(data, "sessionId", FSessionId);
  TakeMember(data, "networkId", FNetworkId);
  TakeMember(data, "brokerId", FBrokerId);
  TakeMember(data, "url", FUrl);
}

std::string TChannelMgr::GetParameter(std::int32_t cmd) {
  std::array<char16_t, kParameterBufferUnits> buffer{};
  FDLLExtChannelCmd(cmd, buffer.data());
  // A host that writes no terminator gives at most the whole buffer.
  std::size_t length = 0;
  while (length < buffer.size() && buffer[length] != 0)
    ++length;
  return tolvik::Utf16ToUtf8(std::u16string_view(buffer.data(), length));
}

namespace {

// The session data may carry a url with a secret in its query (an Agent's "agentsecret", a
// gateway link's secret): the log gets the text with the value of every query item whose name
// ends in "secret" hidden.
std::string WithoutSecrets(std::string text) {
  static const std::string kName = "secret=";
  std::size_t at = 0;
  for (;;) {
    std::size_t found = std::string::npos;
    for (std::size_t i = at; i + kName.size() <= text.size(); ++i) {
      bool same = true;
      for (std::size_t k = 0; k < kName.size() && same; ++k)
        same = std::tolower(static_cast<unsigned char>(text[i + k])) == kName[k];
      if (same) {
        found = i;
        break;
      }
    }
    if (found == std::string::npos) return text;
    const std::size_t value = found + kName.size();
    std::size_t end = value;
    while (end < text.size() &&
           std::string_view("&#\"' \t\r\n").find(text[end]) == std::string_view::npos)
      ++end;
    text.replace(value, end - value, "<hidden>");
    at = value + 8;
  }
}

} // namespace

void TChannelMgr::LoadSessionData() {
  auto scope = tolvik::LogScope(this, "LoadSessionData");
  // The web-session host is used only when the application already has it loaded.
  if (platform::TModuleHandle webdesk = platform::FindLoadedModule(PLATFORM_WEBDESK_MODULE)) {
    FDLLExtChannelCmd =
        reinterpret_cast<TExtChannelCommandProc>(platform::ModuleSymbol(webdesk, kHostExport));
    if (FDLLExtChannelCmd != nullptr) {
      FSessionId = GetParameter(CMD_EXT_REQUEST_SESSIONID);
      FUrl = GetParameter(CMD_EXT_REQUEST_URL);
      FNetworkId = GetParameter(CMD_EXT_REQUEST_NETWORKID);
    }
    return;
  }

  if (FTSLinkHandle == nullptr) {
    std::string path = GetModuleFolder() + PLATFORM_TSLINK_MODULE;
    FTSLinkHandle = platform::LoadModule(path);
    if (FTSLinkHandle == nullptr) {
      tolvik::LogMessageFmt("Session link module not loaded: %s",
                            platform::LastModuleError().c_str());
    }
  }
  if (FTSLinkHandle != nullptr) {
    FDLLExtChannelCmd = reinterpret_cast<TExtChannelCommandProc>(
        platform::ModuleSymbol(FTSLinkHandle, kHostExport));
    if (FDLLExtChannelCmd != nullptr) {
      std::string text = GetParameter(CMD_EXT_REQUEST_JSON);
      ParseSessionData(text);
      tolvik::LogMessageFmt("DLLExtChannelCmd GetParameter(CMD_EXT_REQUEST_JSON):%s",
                            WithoutSecrets(text).c_str());
    }
    return;
  }

  // The configuration file next to the program only fills what is still at its initial value.
  platform::TIniFile ini;
  ini.SetUnicode(true);
  const std::string iniPath = FolderOf(platform::ProgramPath()) + kIniFileName;
  ini.LoadFile(iniPath.c_str()); // a missing file gives the defaults
  if (FSessionId == "0") {
    // Once every such session was "12345678": two users' gateway connectors then met at a
    // gateway under one id. The default now belongs to this user's login session alone.
    const char* configured = ini.GetValue("Gateway", "sessionid", nullptr);
    FSessionId = configured != nullptr ? configured : platform::DefaultSessionId();
  }
  if (FBrokerId.empty()) FBrokerId = ini.GetValue("Gateway", "brokerid", "*");
  if (FNetworkId.empty()) FNetworkId = ini.GetValue("Gateway", "networkid", "*");
  if (FUrl.empty()) FUrl = ini.GetValue("Gateway", "url", kDefaultUrl);
}

void TChannelMgr::SendSessionId() {
  if (FDLLExtChannelCmd == nullptr) return;
  std::u16string id = tolvik::Utf8ToUtf16(FSessionId);
  FDLLExtChannelCmd(CMD_EXT_SESSION_ID, id.data());
}

} // namespace pylox
