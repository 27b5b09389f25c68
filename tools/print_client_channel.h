// solvanta-print: the channel "print" of this process, opened through the channel library in
// client mode, with every wait bounded and interruptible by SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace solvanta::print_client {

using TClock = std::chrono::steady_clock;
using TBytes = std::vector<std::uint8_t>;

// What a wait for the next reply ended with.
struct TReply {
  enum TKind {
    Message,     // Bytes holds one print message
    Empty,       // a reply of zero bytes
    Timeout,     // nothing arrived before the deadline
    LinkLost,    // the channel was unlinked or the connection went
    Interrupted, // SIGINT or SIGTERM
  };
  TKind Kind = Timeout;
  TBytes Bytes;
};

// Installs the SIGINT and SIGTERM handlers: the first signal asks the program to stop, a second
// one ends it at once.
void InstallStopHandlers();
bool StopRequested();

// One manager in client mode with the channel "print". One per process: the library's callbacks
// carry no context of ours.
class TPrintChannel {
public:
  // Loads the channel library from the program's own folder. Raises std::runtime_error naming
  // the library when it cannot.
  TPrintChannel();
  ~TPrintChannel();
  TPrintChannel(const TPrintChannel&) = delete;
  TPrintChannel& operator=(const TPrintChannel&) = delete;

  enum class TLink { Linked, NotConnected, NotLinked, Interrupted };
  // Creates the manager (sessionData may be empty), waits for the connection, opens "print" and
  // waits until the relay links it, all before `deadline`.
  TLink Connect(const std::string& sessionData, TClock::time_point deadline);

  // VirtualChannelWrite of one message; 0 when it went.
  std::int32_t Send(const TBytes& message);

  // The next reply, in the order the plug-in wrote them. An interruptible wait ends early when a
  // stop is requested; the wait for the answer to an abort is not.
  TReply Next(TClock::time_point deadline, bool interruptible = true);

  bool Lost() const;
};

} // namespace solvanta::print_client
