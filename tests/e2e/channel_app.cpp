// An application of the session, as a user's program would be written: it loads the channel
// library in client mode (the gateway connector is started beside the library), opens "print",
// waits for the link and talks to the peer at the other end, which echoes.
//
//   channel_app SESSION URL echo SIZE...   writes each size (a pattern of its own per process)
//                                          and reads the echo back whole; exit 0 when all match
//   channel_app SESSION URL hold           until killed: a ping through the peer each time the
//                                          channel is linked, a write each time it is unlinked
//
// Lines on standard output: LINKED, UNLINKED, DISCONNECTED, ECHO <size>, WRITE <result>,
// FAIL <what>.
#include "solvanta/channels.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> gLinked{false};
std::atomic<bool> gConnected{false};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Manager and channel notifications (the link of a channel among them) arrive here.
int32_t SOLVANTA_STDCALL OnManager(VC_HANDLE, int32_t, int32_t event, const void*, int32_t) {
  if (event == VC_EVENT_CONNECTED) gConnected = true;
  if (event == VC_EVENT_LINKED) {
    gLinked = true;
    Say("LINKED");
  }
  if (event == VC_EVENT_UNLINKED) {
    gLinked = false;
    Say("UNLINKED");
  }
  if (event == VC_EVENT_DISCONNECTED) {
    gConnected = false;
    Say("DISCONNECTED");
  }
  return 0;
}

bool WaitFor(const std::atomic<bool>& flag, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!flag && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  void* library = ::dlopen(CHANNEL_LIBRARY, RTLD_NOW);
  if (!library) return 2;
  auto init =
      reinterpret_cast<decltype(&VirtualChannelInit)>(::dlsym(library, "VirtualChannelInit"));
  auto open =
      reinterpret_cast<decltype(&VirtualChannelOpen)>(::dlsym(library, "VirtualChannelOpen"));
  auto read =
      reinterpret_cast<decltype(&VirtualChannelRead)>(::dlsym(library, "VirtualChannelRead"));
  auto write =
      reinterpret_cast<decltype(&VirtualChannelWrite)>(::dlsym(library, "VirtualChannelWrite"));
  auto close =
      reinterpret_cast<decltype(&VirtualChannelClose)>(::dlsym(library, "VirtualChannelClose"));
  auto finish =
      reinterpret_cast<decltype(&VirtualChannelFinish)>(::dlsym(library, "VirtualChannelFinish"));

  const std::string session =
      std::string("{\"sessionId\":\"") + argv[1] + "\",\"url\":\"" + argv[2] + "\"}";
  const std::u16string session16(session.begin(), session.end());
  VC_HANDLE mgr = 0;
  if (init(&mgr, 1, OnManager, u"channel-app", session16.c_str()) != 0) return 3;
  // Packets travel once the gateway connector reports its link up; the channel links once the
  // relay pairs it with the peer's.
  if (!WaitFor(gConnected, 20000)) {
    Say("FAIL connect");
    return 9;
  }
  const int32_t channel = open(mgr, u"print", nullptr);
  if (channel <= 0) return 4;
  if (!WaitFor(gLinked, 20000)) {
    Say("FAIL link");
    return 5;
  }

  const std::string mode = argv[3];
  if (mode == "hold") {
    // Each time the channel is linked: a ping through the peer and back; each time it is not:
    // what a write answers.
    for (;;) {
      if (WaitFor(gLinked, 100)) {
        const int32_t sent = write(mgr, channel, "ping", 4);
        char echo[8] = {};
        const int32_t got = sent == 0 ? read(mgr, channel, 10000, echo, sizeof echo) : sent;
        Say(got == 4 && std::memcmp(echo, "ping", 4) == 0 ? "ECHO 4"
                                                          : "FAIL ping " + std::to_string(got));
        while (gLinked)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Say("WRITE " + std::to_string(write(mgr, channel, "late", 4)));
      }
    }
  }
  const auto seed = static_cast<unsigned>(::getpid());
  for (int i = 4; i < argc; ++i) {
    const std::size_t size = std::strtoull(argv[i], nullptr, 10);
    std::vector<char> data(size);
    for (std::size_t k = 0; k < size; ++k)
      data[k] = static_cast<char>((k * 31 + seed) & 0xFF);
    if (write(mgr, channel, data.data(), static_cast<int32_t>(size)) != 0) {
      Say("FAIL write " + std::to_string(size));
      return 6;
    }
    std::vector<char> got;
    std::vector<char> buffer(size + 1);
    while (got.size() < size) {
      const int32_t n =
          read(mgr, channel, 20000, buffer.data(), static_cast<int32_t>(buffer.size()));
      if (n <= 0) {
        Say("FAIL read " + std::to_string(size) + " after " + std::to_string(got.size()));
        return 7;
      }
      got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
    if (got != data) {
      Say("FAIL data " + std::to_string(size));
      return 8;
    }
    Say("ECHO " + std::to_string(size));
  }
  close(mgr, channel);
  finish(mgr);
  return 0;
}
