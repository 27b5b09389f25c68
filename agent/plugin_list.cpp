/*
 * Inspects plug-in libraries and keeps the list of those accepted. PluginCandidates finds files by
 * name without loading them; TPluginList::TryToAdd loads one through GetPluginData, compares its
 * file and channels with the listed items and appends it. The loaded module travels with the
 * result, from GetPluginData into the item and from there to whoever calls TakeModule, so an
 * accepted library stays loaded in between.
 */
#include "agent/plugin_list.h"

#include "platform/files.h"
#include "platform/module.h"
#include "platform/platform.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/unicode.h"
#include "solvanta/plugin.h"

#include <cwchar>
#include <filesystem>
#include <locale>

namespace pylox {

namespace {

constexpr const char* kUnit = "Pylox.LocalServer.Main";

// The buffer as text, without the blanks and control characters around it (the buffer starts
// as spaces and the plug-in writes a zero-terminated text into it).
std::string TrimmedBuffer(const std::u16string& buffer) {
  std::size_t first = 0;
  std::size_t last = buffer.size();
  while (first < last && buffer[first] <= u' ')
    ++first;
  while (last > first && buffer[last - 1] <= u' ')
    --last;
  std::u16string text = buffer.substr(first, last - first);
  // A zero inside ends the text the plug-in wrote.
  text = text.substr(0, text.find(u'\0'));
  // Cutting at the zero can bare new blanks: "AB ", a zero and "x" are first cut to "AB " and only
  // here to "AB".
  while (!text.empty() && text.back() <= u' ')
    text.pop_back();
  return tolvik::Utf16ToUtf8(text);
}

// Gives at least one part, and empty ones too: "A;;B" gives "A", "", "B", and an empty text gives
// one empty part. The separator must not be empty, or start would never move on.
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

// Channel names are compared without regard to case, beyond ASCII too: the character classes of
// the C.UTF-8 locale where the C library has it, ASCII letters alone where it does not. Nothing
// of the process's global locale is touched.
const std::ctype<wchar_t>* CaseFacet() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      // Static because the facet belongs to the locale: the returned pointer is good only while a
      // locale holds it. The constructor throws where the name is unknown.
      static const std::locale utf8("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(utf8);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return facet;
}

char32_t Folded(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  const std::ctype<wchar_t>* facet = CaseFacet();
  if (c < 0x80 || facet == nullptr || c > static_cast<char32_t>(WCHAR_MAX)) return c;
  return static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(c)));
}

// Compares UTF-16 units one to one, so texts of different length never match and surrogate pairs
// are not joined before folding.
bool SameTextNoCase(const std::string& a, const std::string& b) {
  const std::u16string wa = tolvik::Utf8ToUtf16(a);
  const std::u16string wb = tolvik::Utf8ToUtf16(b);
  if (wa.size() != wb.size()) return false;
  for (std::size_t i = 0; i < wa.size(); ++i)
    if (Folded(wa[i]) != Folded(wb[i])) return false;
  return true;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

const char* BoolText(bool value) {
  return value ? "True" : "False";
}

} // namespace

// For a look only: the module is unloaded on return, while data holds copies of the texts and
// stays usable.
TPluginCheck GetPluginData(const std::string& libFileName, TPluginData& data) {
  TPluginModule module;
  return GetPluginData(libFileName, data, module);
}

TPluginCheck GetPluginData(const std::string& libFileName, TPluginData& data,
                           TPluginModule& kept) {
  // Emptied first, so that after a failure kept holds no module.
  kept.Free();
  auto scope = tolvik::LogNamedScope(kUnit, "GetPluginData");
  tolvik::LogMessage(tolvik::Format("LibFileName %s", libFileName.c_str()));
  data = TPluginData{};
  data.LibFileName = libFileName;

  const platform::TModuleHandle handle = platform::LoadModule(libFileName);
  if (handle == nullptr) {
    tolvik::LogMessage("Cannot load: " + platform::LastModuleError());
    return TPluginCheck::NotLoadable;
  }
  // Freed on every way out unless it is handed on at the end.
  TPluginModule module(libFileName, handle);
  const auto supportedChannels =
      reinterpret_cast<TSupportedChannelsProc>(module.Symbol("SupportedChannels"));
  const auto setup = reinterpret_cast<TSetupProc>(module.Symbol("Setup"));
  const auto getName = reinterpret_cast<TGetNameProc>(module.Symbol("GetName"));
  const auto isMainSetup = reinterpret_cast<TIsMainSetupProc>(module.Symbol("IsMainSetup"));
  // The only export a plug-in must have; the other three may be missing and are tested before use.
  if (supportedChannels == nullptr) {
    tolvik::LogMessage(tolvik::Format("Warning - Invalid library [%s]", libFileName.c_str()));
    return TPluginCheck::Invalid;
  }

  std::int32_t size = SOLVANTA_PLUGIN_BUFFER_CHARS;
  // One character more than the capacity told to the plug-in: the extra one is a zero, so a text
  // that fills the capacity still has an end. It is taken off before trimming.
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
    // Only the low 16 bits count: 1 is true, 0x10000 is false.
    if (isMainSetup != nullptr) data.IsMainSetup = (isMainSetup() & 0xFFFF) != 0;
    tolvik::LogMessage(tolvik::Format("HasSetup: %s, FriendlyName: %s, IsMainSetup: %s",
                                      BoolText(data.HasSetup), data.FriendlyName.c_str(),
                                      BoolText(data.IsMainSetup)));
  }
  tolvik::LogMessage(tolvik::Format("Valid library [%s]", libFileName.c_str()));
  kept = std::move(module);
  return TPluginCheck::Valid;
}

bool IsPluginFileName(const std::string& fileName) {
  // The pattern is "*" and the extension.
  const std::string suffix = std::string(PLATFORM_PLUGIN_PATTERN).substr(1);
  return fileName.size() > suffix.size() &&
         platform::SameFileName(fileName.substr(fileName.size() - suffix.size()), suffix);
}

std::vector<std::string> PluginCandidates(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code error;
  // With an error code, a folder that cannot be opened gives an empty list and no exception. The
  // order of entries is unspecified, and TryToAdd lets the first claimant of a channel keep it.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (IsPluginFileName(entry.path().filename().string()) && entry.is_regular_file(error))
      files.push_back(entry.path().string());
  }
  return files;
}

TAddOutcome TPluginList::TryToAdd(const std::string& libFileName) {
  auto scope = tolvik::LogNamedScope(kUnit, "TryToAddChannelsPlugin");
  tolvik::LogMessage(tolvik::Format("LibFileName: %s", libFileName.c_str()));
  TAddOutcome outcome;
  TPluginModule module;
  outcome.Check = GetPluginData(libFileName, outcome.Data, module);
  if (outcome.Check != TPluginCheck::Valid) return outcome;

  const std::vector<std::string> channels = Split(outcome.Data.SupportedChannels, ";");
  for (const TPluginItem& item : FItems) {
    // Compared before the channels; otherwise a library added twice would be reported as clashing
    // with its own channels.
    if (platform::SameFileName(item.LibFileName, libFileName)) {
      outcome.Warning = "Library already added";
      tolvik::LogWarning(outcome.Warning);
      return outcome;
    }
    // Undoes the Replaced call below: "A;B" is stored as "A, B" and split again here, so both
    // places must use the same separator.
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
  item.Text = Replaced(outcome.Data.SupportedChannels, ";", ", ");
  item.LibFileName = libFileName;
  item.Tag = outcome.Data.HasSetup ? 1 : 0;
  item.Data = outcome.Data;
  // Copies of an item share one module. On the early returns above, the local module unloads the
  // library instead.
  item.Module = std::make_shared<TPluginModule>(std::move(module));
  tolvik::LogMessage(
      tolvik::Format("lvPlugins Added: %s, %s", item.Text.c_str(), item.LibFileName.c_str()));
  FItems.push_back(std::move(item));
  outcome.Added = true;
  return outcome;
}

// An index past the end is ignored. Later items move down by one, so indexes held elsewhere must
// follow.
void TPluginList::Remove(std::size_t index) {
  if (index < FItems.size()) FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
}

// The item stays listed without a module, so a second call for it returns an empty one.
TPluginModule TPluginList::TakeModule(std::size_t index) {
  if (index >= FItems.size() || !FItems[index].Module) return {};
  TPluginModule module = std::move(*FItems[index].Module);
  FItems[index].Module.reset();
  return module;
}

std::vector<std::string> TPluginList::LibFileNames() const {
  std::vector<std::string> names;
  for (const TPluginItem& item : FItems)
    names.push_back(item.LibFileName);
  return names;
}

} // namespace pylox
