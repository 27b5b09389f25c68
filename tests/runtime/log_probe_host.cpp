// Loads the logging probe library and runs it: log_probe_host MODULE POLL_MS STOP_FILE
#include "platform/module.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  platform::TModuleHandle module = platform::LoadModule(argv[1]);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", platform::LastModuleError().c_str());
    return 1;
  }
  using TRun = int (*)(unsigned, const char*, int);
  // The lookup yields an untyped address, so TRun must be kept equal to the signature of
  // LogProbeRun by hand.
  auto run = reinterpret_cast<TRun>(platform::ModuleSymbol(module, "LogProbeRun"));
  if (run == nullptr) return 1;
  int result = run(static_cast<unsigned>(std::atoi(argv[2])), argv[3], 120);
  // Unloading comes after the call has returned; on its normal path LogProbeRun has shut logging
  // down by then.
  platform::FreeModule(module);
  return result;
}
