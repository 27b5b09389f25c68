#include "tools/print_client_channel.h"

#include "platform/platform.h"
#include "runtime/unicode.h"
#include "sdk/channel_library.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace solvanta::print_client {

namespace {

volatile std::sig_atomic_t GStopSignal = 0;

extern "C" void OnStopSignal(int signal) {
  GStopSignal = signal;
  // A second signal is not caught: whoever insists gets the default action at once.
  std::signal(signal, SIG_DFL);
}

// How long a wait sleeps between looks at what it cannot be woken for (a stop request, a reply
// of zero bytes).
constexpr std::chrono::milliseconds kPollSlice{20};

// What the library's callbacks report, shared with the waiting thread. The callbacks run on the
// library's threads with its manager locked: they only record and wake, never call back in.
struct TChannelState {
  std::mutex Lock;
  std::condition_variable Changed;
  VC_HANDLE Manager = 0;
  std::int32_t Channel = 0;
  bool Connected = false;
  bool Linked = false;
  bool Lost = false;
  std::deque<TBytes> Replies;
};

TChannelState GState;

void OnLinkEvent(std::int32_t event) {
  std::lock_guard lock(GState.Lock);
  switch (event) {
  case VC_EVENT_CONNECTED:
    GState.Connected = true;
    break;
  case VC_EVENT_DISCONNECTED:
    GState.Connected = false;
    GState.Lost = GState.Lost || GState.Linked;
    GState.Linked = false;
    break;
  case VC_EVENT_LINKED:
    GState.Linked = true;
    break;
  case VC_EVENT_UNLINKED:
  case VC_EVENT_CLOSED:
    // The plug-in drops an unlinked channel's jobs: what this process was doing cannot go on,
    // even if the relay links the channel again.
    GState.Lost = GState.Lost || GState.Linked;
    GState.Linked = false;
    break;
  default:
    return;
  }
  GState.Changed.notify_all();
}

int32_t SOLVANTA_STDCALL OnManagerEvent(VC_HANDLE, int32_t, int32_t event, const void*, int32_t) {
  OnLinkEvent(event);
  return 0;
}

// Each data packet arrives here whole, so every reply stays one message (a read of the channel's
// buffer would run replies together).
int32_t SOLVANTA_STDCALL OnChannelEvent(VC_HANDLE, int32_t, int32_t event, const void* buffer,
                                        int32_t size, int32_t, int32_t) {
  if (event != VC_EVENT_DATA) {
    OnLinkEvent(event);
    return 0;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  {
    std::lock_guard lock(GState.Lock);
    GState.Replies.emplace_back(bytes, bytes + (size > 0 ? size : 0));
  }
  GState.Changed.notify_all();
  return 0;
}

const pylox::TChannelLibrary& Library() {
  return pylox::ChannelLibrary();
}

// Waits until `ready` holds (true) or the deadline passes or a stop is requested (false).
template <typename TPredicate> bool WaitFor(TClock::time_point deadline, TPredicate ready) {
  std::unique_lock lock(GState.Lock);
  while (!ready()) {
    if (StopRequested() || TClock::now() >= deadline) return false;
    GState.Changed.wait_for(lock, kPollSlice);
  }
  return true;
}

} // namespace

void InstallStopHandlers() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#ifdef SIGBREAK
  std::signal(SIGBREAK, OnStopSignal); // Ctrl+Break in a Windows console
#endif
}

bool StopRequested() {
  return GStopSignal != 0;
}

TPrintChannel::TPrintChannel() {
  pylox::LoadChannelLibrary();
  if (!pylox::ChannelLibraryLoaded())
    throw std::runtime_error("cannot load the channel library " + pylox::GetChannelLibraryDir() +
                             PLATFORM_CHANNEL_LIBRARY);
}

TPrintChannel::~TPrintChannel() {
  VC_HANDLE manager = 0;
  std::int32_t channel = 0;
  {
    std::lock_guard lock(GState.Lock);
    manager = GState.Manager;
    channel = GState.Channel;
  }
  if (manager == 0) return;
  if (channel > 0) Library().VirtualChannelClose(manager, channel);
  Library().VirtualChannelFinish(manager);
  std::lock_guard lock(GState.Lock);
  GState.Manager = 0;
  GState.Channel = 0;
  GState.Connected = GState.Linked = GState.Lost = false;
  GState.Replies.clear();
}

TPrintChannel::TLink TPrintChannel::Connect(const std::string& sessionData,
                                            TClock::time_point deadline) {
  const std::u16string data16 = tolvik::Utf8ToUtf16(sessionData);
  VC_HANDLE manager = 0;
  // Bit 0: client mode, an application in the session.
  Library().VirtualChannelInit(&manager, 1, OnManagerEvent, u"solvanta-print",
                               sessionData.empty() ? nullptr : data16.c_str());
  {
    std::lock_guard lock(GState.Lock);
    GState.Manager = manager;
  }
  // Packets travel once the gateway connector reports its link up.
  if (!WaitFor(deadline, [] { return GState.Connected; }))
    return StopRequested() ? TLink::Interrupted : TLink::NotConnected;
  const std::int32_t channel = Library().VirtualChannelOpen(manager, u"print", OnChannelEvent);
  if (channel <= 0) return TLink::NotLinked;
  {
    std::lock_guard lock(GState.Lock);
    GState.Channel = channel;
  }
  if (!WaitFor(deadline, [] { return GState.Linked; }))
    return StopRequested() ? TLink::Interrupted : TLink::NotLinked;
  return TLink::Linked;
}

std::int32_t TPrintChannel::Send(const TBytes& message) {
  return Library().VirtualChannelWrite(GState.Manager, GState.Channel, message.data(),
                                       static_cast<std::int32_t>(message.size()));
}

TReply TPrintChannel::Next(TClock::time_point deadline, bool interruptible) {
  std::unique_lock lock(GState.Lock);
  for (;;) {
    if (!GState.Replies.empty()) {
      TReply reply{TReply::Message, std::move(GState.Replies.front())};
      GState.Replies.pop_front();
      return reply;
    }
    if (GState.Lost) return {TReply::LinkLost, {}};
    if (interruptible && StopRequested()) return {TReply::Interrupted, {}};
    // A reply of zero bytes does not reach the data callback; it leaves the channel signalled,
    // which a read of nothing without waiting reports as 0.
    lock.unlock();
    const std::int32_t empty =
        Library().VirtualChannelRead(GState.Manager, GState.Channel, 0, nullptr, 0);
    lock.lock();
    if (empty == 0) return {TReply::Empty, {}};
    if (TClock::now() >= deadline) return {TReply::Timeout, {}};
    GState.Changed.wait_for(lock, kPollSlice);
  }
}

bool TPrintChannel::Lost() const {
  std::lock_guard lock(GState.Lock);
  return GState.Lost;
}

} // namespace solvanta::print_client
