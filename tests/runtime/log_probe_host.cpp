// Loads the logging probe library and runs it: log_probe_host MODULE POLL_MS STOP_FILE
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 1;
  }
  using TRun = int (*)(unsigned, const char*, int);
  auto run = reinterpret_cast<TRun>(::dlsym(module, "LogProbeRun"));
  if (run == nullptr) return 1;
  int result = run(static_cast<unsigned>(std::atoi(argv[2])), argv[3], 120);
  ::dlclose(module);
  return result;
}
