// A program as most hosts of the channel library are written: it loads the library, uses it in
// client mode and returns from main without unloading it.
#include "platform/module.h"
#include "platform/process.h"
#include "solvanta/channels.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {
int32_t SOLVANTA_STDCALL OnEvent(VC_HANDLE, int32_t, int32_t, const void*, int32_t) {
  return 0;
}
template <typename T> T Resolve(platform::TModuleHandle library, const char* name) {
  return reinterpret_cast<T>(platform::ModuleSymbol(library, name));
}
} // namespace

// probe LIBRARY finish|leave
int main(int argc, char** argv) {
  if (argc < 3) return 64;
  platform::TModuleHandle library = platform::LoadModule(argv[1]);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", platform::LastModuleError().c_str());
    return 2;
  }
  auto init = Resolve<decltype(&VirtualChannelInit)>(library, "VirtualChannelInit");
  auto open = Resolve<decltype(&VirtualChannelOpen)>(library, "VirtualChannelOpen");
  auto write = Resolve<decltype(&VirtualChannelWrite)>(library, "VirtualChannelWrite");
  auto finish = Resolve<decltype(&VirtualChannelFinish)>(library, "VirtualChannelFinish");
  if (!init || !open || !write || !finish) return 3;

  const std::string session =
      "{\"sessionId\":\"exit" + std::to_string(platform::CurrentProcessId()) + "\"}";
  const std::u16string session16(session.begin(), session.end());
  VC_HANDLE mgr = 0;
  if (init(&mgr, 1, OnEvent, u"exit-probe", session16.c_str()) != 0) return 4;
  const int32_t channel = open(mgr, u"print", nullptr);
  if (channel <= 0) return 5;
  write(mgr, channel, "x", 1); // not linked: -6, which is fine here
  if (std::strcmp(argv[2], "finish") == 0 && finish(mgr) != 0) return 6;
  return 0; // not freed: the C runtime ends the process with the library loaded
}
