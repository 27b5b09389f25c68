// Load and unload of the channel library.
#include "channels/connector.h"
#include "channels/connector_registry.h"
#include "runtime/log.h"
#include "runtime/log_config.h"

namespace {

__attribute__((constructor)) void LibraryLoad() {
  try {
    // The log is named "Pylox": its settings are Pylox.ini in the log directory.
    tolvik::ConfigureLogging("Pylox");
  } catch (...) {
    // A library that cannot log still works.
  }
  // The connector check thread runs from load to unload.
  pylox::ConnectorsCheckThread();
}

__attribute__((destructor)) void LibraryUnload() {
  // In this order: the registry with the connectors it still holds, then the check thread.
  // Managers the caller did not finish stay as they are.
  pylox::ShutdownChannelsConnectorMgr();
  pylox::ShutdownConnectorsCheckThread();
  tolvik::ShutdownLogging();
}

} // namespace
