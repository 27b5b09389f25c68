// Load and unload of the channel library.
#include "channels/library/library_main.h"
#include "channels/connector.h"
#include "channels/connector_registry.h"
#include "channels/connector_rpc.h"
#include "platform/program_start.h"
#include "runtime/log.h"
#include "runtime/log_config.h"
#include "runtime/task_pool.h"

namespace pylox {

void LibraryLoad() {
  try {
    // The log is named "Pylox": its settings are Pylox.ini in the log directory.
    tolvik::ConfigureLogging("Pylox");
  } catch (...) {
    // A library that cannot log still works.
  }
  // The connector check thread runs from load to unload.
  ConnectorsCheckThread();
}

void LibraryUnload() {
  // In this order: the registry with the connectors it still holds (and the RPC servers they
  // handed to threads of their own), the task pool, then the check thread. Managers the caller
  // did not finish stay as they are.
  ShutdownChannelsConnectorMgr();
  WaitForRetiredRpcServers();
  tolvik::ShutdownDefaultTaskPool();
  ShutdownConnectorsCheckThread();
  platform::ReapStartedPrograms();
  tolvik::ShutdownLogging();
}

} // namespace pylox
