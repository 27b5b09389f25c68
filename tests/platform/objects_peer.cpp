// The other process of the platform tests: holds, sets or takes one named object as told, says
// "ready" on its standard output, and then waits to be killed or ends as told.
//   objects_peer hold NAME          holds the marker until killed
//   objects_peer lock-and-die NAME  takes the writer lock and ends without releasing it
//   objects_peer lock NAME          takes the writer lock and holds it until killed
//   objects_peer set NAME           sets the event and ends
//   objects_peer fill NAME SIZE B   writes byte B over a mapping of SIZE bytes and ends
//   objects_peer exists NAME        ends with 0 when the marker is held, 1 when not
//   objects_peer folder -           (posix) prints the folder of its local namespace
//   objects_peer session-id -       prints the default session id
#include "platform/alive_marker.h"
#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/process_lock.h"
#include "platform/system_info.h"
#ifndef _WIN32
#include "platform/posix/object_files.h"
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void Ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

[[noreturn]] void WaitToBeKilled() {
  for (;;)
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string command = argv[1];
  const std::string name = argv[2];
  if (command == "hold") {
    platform::TAliveMarker marker;
    if (!marker.Hold(name)) return 2;
    Ready();
    WaitToBeKilled();
  }
  if (command == "lock-and-die" || command == "lock") {
    platform::TProcessLock lock;
    if (!lock.Open(name) || lock.Acquire(5000) != platform::TLockResult::Acquired) return 2;
    Ready();
    if (command == "lock") WaitToBeKilled();
    std::_Exit(0); // the lock is never released: its owner is gone
  }
  if (command == "set") {
    platform::TNamedEvent event;
    if (!event.Open(name) || !event.Set()) return 2;
    return 0;
  }
  if (command == "fill" && argc >= 5) {
    const std::size_t size = std::strtoul(argv[3], nullptr, 10);
    platform::TNamedMapping mapping;
    if (!mapping.Open(name, size)) return 2;
    std::memset(mapping.Data(), std::atoi(argv[4]), size);
    return 0;
  }
  if (command == "session-id") {
    std::printf("%s\n", platform::DefaultSessionId().c_str());
    return 0;
  }
  if (command == "exists") return platform::TAliveMarker::Exists(name) ? 0 : 1;
#ifndef _WIN32
  if (command == "folder") {
    std::string folder;
    std::string error;
    if (!platform::posix::LocalNamespaceDirectory(folder, error)) {
      std::printf("error %s\n", error.c_str());
      return 2;
    }
    std::printf("%s\n", folder.c_str());
    return 0;
  }
#endif
  return 64;
}
