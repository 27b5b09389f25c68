/*
 * Loads a candidate shared object just long enough to read its channel names and setup facts, then
 * decides whether it may join the list. TryToAdd calls GetPluginData, which copies what the module
 * reports into plain strings before the module is unloaded, and compares the result with the
 * plug-ins already accepted. An accepted plug-in is stored with its channels joined into one
 * display text, and later candidates are checked by splitting that text again, so joining and
 * splitting must use the same separator. The list has no lock of its own.
 */
#include "agent/plugin_list.h"

#include "platform/files.h"
#include "platform/module.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/unicode.h"
#include "solvanta/plugin.h"

#include <QString>

namespace pylox {

namespace {

constexpr const char* kUnit = "Pylox.LocalServer.Main";

// Releases the inspected module on every way out.
class TModuleGuard {
public:
  // Takes over a handle that LoadModule returned, and the destructor gives it back.
  explicit TModuleGuard(platform::TModuleHandle handle) : FHandle(handle) {}
  ~TModuleGuard() {
    if (FHandle != nullptr) platform::FreeModule(FHandle);
  }
  // A copy would free the same handle a second time.
  TModuleGuard(const TModuleGuard&) = delete;
  TModuleGuard& operator=(const TModuleGuard&) = delete;

private:
  platform::TModuleHandle FHandle;
};

// The buffer as text, without the blanks and control characters around it (the buffer starts
// as spaces and the plug-in writes a zero-terminated text into it).
std::string TrimmedBuffer(const std::u16string& buffer) {
  // For a buffer of "ECHO", a zero and then spaces, the second loop steps back over the spaces and
  // the zero, which also counts as a blank, and leaves "ECHO". A buffer of nothing but blanks
  // gives an empty text.
  std::size_t first = 0;
  std::size_t last = buffer.size();
  while (first < last && buffer[first] <= u' ')
    ++first;
  while (last > first && buffer[last - 1] <= u' ')
    --last;
  std::u16string text = buffer.substr(first, last - first);
  // A zero inside ends the text the plug-in wrote.
  text = text.substr(0, text.find(u'\0'));
  // Cutting at an inner zero can expose new blanks: "AB ", a zero and "x" passes the first trim
  // whole, becomes "AB " at the cut and "AB" here.
  while (!text.empty() && text.back() <= u' ')
    text.pop_back();
  return tolvik::Utf16ToUtf8(text);
}

// "A;B" gives "A" and "B", and an empty text gives one empty part, so the result has at least one
// entry. The separator must not be empty, or start would not advance and the loop would not end.
std::vector<std::string> Split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + separator.size();
  }
  return parts;
}

// Compares through QString, so case is also ignored for letters outside ASCII.
bool SameTextNoCase(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

const char* BoolText(bool value) {
  return value ? "True" : "False";
}

} // namespace

// The result is reset first, so after a failure data holds the file name and defaults, with
// nothing left from an earlier call.
TPluginCheck GetPluginData(const std::string& libFileName, TPluginData& data) {
  auto scope = tolvik::LogNamedScope(kUnit, "GetPluginData");
  tolvik::LogMessage(tolvik::Format("LibFileName %s", libFileName.c_str()));
  data = TPluginData{};
  data.LibFileName = libFileName;

  const platform::TModuleHandle handle = platform::LoadModule(libFileName);
  if (handle == nullptr) {
    tolvik::LogMessage("Cannot load: " + platform::LastModuleError());
    return TPluginCheck::NotLoadable;
  }
  // From here each return unloads the module. The function pointers below are valid only while
  // this guard lives, so no pointer into the module may leave this function.
  TModuleGuard guard(handle);
  const auto supportedChannels =
      reinterpret_cast<TSupportedChannelsProc>(platform::ModuleSymbol(handle, "SupportedChannels"));
  const auto setup = reinterpret_cast<TSetupProc>(platform::ModuleSymbol(handle, "Setup"));
  const auto getName = reinterpret_cast<TGetNameProc>(platform::ModuleSymbol(handle, "GetName"));
  const auto isMainSetup =
      reinterpret_cast<TIsMainSetupProc>(platform::ModuleSymbol(handle, "IsMainSetup"));
  // SupportedChannels is the one required export. The other three may be missing and merely leave
  // their fields at the defaults.
  if (supportedChannels == nullptr) {
    tolvik::LogMessage(tolvik::Format("Warning - Invalid library [%s]", libFileName.c_str()));
    return TPluginCheck::Invalid;
  }

  std::int32_t size = SOLVANTA_PLUGIN_BUFFER_CHARS;
  // One character more than the capacity passed in size, kept as a zero so that the buffer is
  // terminated even if the plug-in fills it. It is taken off again before trimming.
  std::u16string buffer(static_cast<std::size_t>(SOLVANTA_PLUGIN_BUFFER_CHARS) + 1, u' ');
  buffer.back() = u'\0';
  supportedChannels(buffer.data(), &size);
  buffer.pop_back();
  data.SupportedChannels = TrimmedBuffer(buffer);
  data.HasSetup = setup != nullptr;

  if (data.HasSetup && getName != nullptr) {
    // Never smaller than the contract's capacity, whatever SupportedChannels left in size.
    const std::size_t chars = static_cast<std::size_t>(
        size > SOLVANTA_PLUGIN_BUFFER_CHARS ? size : SOLVANTA_PLUGIN_BUFFER_CHARS);
    std::u16string name(chars + 1, u' ');
    name.back() = u'\0';
    getName(name.data());
    name.pop_back();
    data.FriendlyName = TrimmedBuffer(name);
    // Only the low 16 bits of the answer count: 1 means true, while 0x10000 means false.
    if (isMainSetup != nullptr) data.IsMainSetup = (isMainSetup() & 0xFFFF) != 0;
    tolvik::LogMessage(tolvik::Format("HasSetup: %s, FriendlyName: %s, IsMainSetup: %s",
                                      BoolText(data.HasSetup), data.FriendlyName.c_str(),
                                      BoolText(data.IsMainSetup)));
  }
  tolvik::LogMessage(tolvik::Format("Valid library [%s]", libFileName.c_str()));
  return TPluginCheck::Valid;
}

TAddOutcome TPluginList::TryToAdd(const std::string& libFileName) {
  auto scope = tolvik::LogNamedScope(kUnit, "TryToAddChannelsPlugin");
  tolvik::LogMessage(tolvik::Format("LibFileName: %s", libFileName.c_str()));
  TAddOutcome outcome;
  // The inspection comes before the duplicate checks, so a path already listed is loaded once
  // more. Its data is returned even when the plug-in is then refused.
  outcome.Check = GetPluginData(libFileName, outcome.Data);
  if (outcome.Check != TPluginCheck::Valid) return outcome;

  const std::vector<std::string> channels = Split(outcome.Data.SupportedChannels, ";");
  // The first conflict in list order decides the warning, and within one item the path is checked
  // before the channels. Without that order, adding a listed library again would be reported as a
  // channel conflict with itself.
  for (const TPluginItem& item : FItems) {
    if (platform::SameFileName(item.LibFileName, libFileName)) {
      outcome.Warning = "Library already added";
      tolvik::LogWarning(outcome.Warning);
      return outcome;
    }
    const std::vector<std::string> listed = Split(item.Text, ", ");
    for (const std::string& channel : channels) {
      for (const std::string& taken : listed) {
        if (SameTextNoCase(channel, taken)) {
          outcome.Warning = tolvik::Format("Channel \"%s\" is already handled by %s",
                                           channel.c_str(), item.LibFileName.c_str());
          tolvik::LogWarning(outcome.Warning);
          return outcome;
        }
      }
    }
  }

  TPluginItem item;
  // "A;B" is stored as "A, B", the form that the channel check splits for later candidates.
  item.Text =
      QString::fromStdString(outcome.Data.SupportedChannels).replace(";", ", ").toStdString();
  item.LibFileName = libFileName;
  item.Tag = outcome.Data.HasSetup ? 1 : 0;
  item.Data = outcome.Data;
  tolvik::LogMessage(
      tolvik::Format("lvPlugins Added: %s, %s", item.Text.c_str(), item.LibFileName.c_str()));
  FItems.push_back(std::move(item));
  outcome.Added = true;
  return outcome;
}

// An index past the end is ignored. Later items move down by one, and the removed plug-in's path
// and channels can be taken again.
void TPluginList::Remove(std::size_t index) {
  if (index < FItems.size()) FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
}

std::vector<std::string> TPluginList::LibFileNames() const {
  std::vector<std::string> names;
  for (const TPluginItem& item : FItems)
    names.push_back(item.LibFileName);
  return names;
}

} // namespace pylox
