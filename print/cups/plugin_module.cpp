// The print plug-in's module entry on Linux: the channel library is bound when the shared object
// is loaded, and the setup window is the Qt dialog of the host's application object.
#include "print/plugin_module.h"
#include "print/print_setup.h"
#include "runtime/log.h"

#include <QApplication>
#include <QWidget>

namespace solvanta::print {

namespace {

__attribute__((constructor)) void PluginLoad() {
  try {
    BindPluginChannelLibrary();
  } catch (...) {
    // A shared object cannot refuse to load from here: the plug-in stays without a channel
    // library, and Init says so in the log.
    tolvik::LogException("Solvanta.Channels.Print: loading the channel library: ");
  }
}

__attribute__((destructor)) void PluginUnload() {
  UnloadPlugin();
}

QWidget* OpenSetupWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == PRINT_SETUP_WINDOW_CLASS && widget->isVisible()) return widget;
  return nullptr;
}

} // namespace

TSetupWindowResult RunSetupWindow() {
  if (QApplication::instance() == nullptr) {
    tolvik::LogError("Setup: the host has no application object; no window can be shown");
    return TSetupWindowResult::Unavailable;
  }
  if (QWidget* open = OpenSetupWindow()) {
    open->raise();
    open->activateWindow();
    return TSetupWindowResult::AlreadyOpen;
  }
  StartPluginLogging();
  TPrintSetup window;
  window.exec();
  return TSetupWindowResult::Closed;
}

} // namespace solvanta::print
