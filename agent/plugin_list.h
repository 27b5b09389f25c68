// The plug-ins the Agent hosts, as its window lists them: what inspecting a candidate shared
// object tells, and the rules that keep one path and one channel name to one plug-in.
#pragma once

#include "agent/plugin_module.h"

#include <memory>
#include <string>
#include <vector>

namespace pylox {

// What inspecting one candidate module tells.
struct TPluginData {
  std::string LibFileName;
  std::string SupportedChannels; // channel names separated by ";"
  bool HasSetup = false;         // exports Setup
  std::string FriendlyName;      // from GetName (read only when HasSetup)
  bool IsMainSetup = false;      // from IsMainSetup (read only when HasSetup and GetName)
};

enum class TPluginCheck {
  Valid,
  NotLoadable, // cannot be loaded at all: no message
  Invalid      // loads but exports no SupportedChannels: "Invalid library"
};

// Loads the module, reads its channel list and setup facts, and unloads it again. Loading runs
// the module's start-up code.
TPluginCheck GetPluginData(const std::string& libFileName, TPluginData& data);
// The same, but a valid module stays loaded in kept (for the host) instead of being freed.
TPluginCheck GetPluginData(const std::string& libFileName, TPluginData& data,
                           TPluginModule& kept);

// Whether a file name is one the plug-in scan looks at: the platform's module pattern
// (PLATFORM_PLUGIN_PATTERN), compared the way the platform compares file names.
bool IsPluginFileName(const std::string& fileName);
// The candidate modules directly in dir (no subfolders), in the order the listing gives them.
std::vector<std::string> PluginCandidates(const std::string& dir);

// One hosted plug-in as listed.
struct TPluginItem {
  std::string Text;        // the channel names joined by ", "
  std::string LibFileName; // detail line
  int Tag = 0;             // 1 when the plug-in has a setup dialog
  TPluginData Data;
  // The module as its inspection left it loaded, until the host takes it (TakeModule).
  std::shared_ptr<TPluginModule> Module;
};

struct TAddOutcome {
  bool Added = false;
  TPluginCheck Check = TPluginCheck::Valid;
  std::string Warning; // why a valid plug-in was refused; empty otherwise
  TPluginData Data;
};

// The list behind the window's plug-in view. A plug-in is refused when its path is listed
// already or when one of its channels is served by a listed plug-in: the first one wins.
class TPluginList {
public:
  // An added plug-in's module stays loaded for the host; a refused one is freed at once.
  TAddOutcome TryToAdd(const std::string& libFileName);
  void Remove(std::size_t index);
  // The loaded module of an item, handed on (unloaded when the host took it already: the host
  // then loads the file itself, as after a stop).
  TPluginModule TakeModule(std::size_t index);
  const std::vector<TPluginItem>& Items() const { return FItems; }
  std::vector<std::string> LibFileNames() const;

private:
  std::vector<TPluginItem> FItems;
};

} // namespace pylox
