// What the print plug-in's exports (plugin_exports.cpp, the same on every system) need from the
// system they run on, and what the module entry of each system calls in them. The module entry
// and the setup window differ: on Linux a constructor and a Qt dialog (print/cups/), on Windows
// DllMain and a Win32 dialog (print/win32/).
#pragma once

namespace solvanta::print {

// --- in plugin_exports.cpp, for the module entry ---
// Loads and binds the channel library. Raises when the library lacks one of its exports; a
// library that cannot be found leaves the plug-in unbound (Init then opens nothing).
void BindPluginChannelLibrary();
// Closes the log when the plug-in started it.
void UnloadPlugin();
// Starts logging with the settings of the channel library (Pylox.ini); the setup window starts it
// too, since the host may call Setup without Init.
void StartPluginLogging();

// --- per system ---
enum class TSetupWindowResult {
  Closed,      // shown modally and closed again
  AlreadyOpen, // one was open already: it is brought to the front
  Unavailable, // none can be shown (the reason is logged)
};
TSetupWindowResult RunSetupWindow();

} // namespace solvanta::print
