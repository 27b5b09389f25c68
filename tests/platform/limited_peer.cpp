// The program the limited-run tests start; it does one thing as told:
//   limited_peer exit CODE TEXT  writes TEXT to standard error and ends with CODE
//   limited_peer allocate MIB    reserves and touches MIB MiB; ends with 0, or 12 when refused
//   limited_peer spin            uses the processor until it is stopped
//   limited_peer sleep           waits until it is killed
//   limited_peer noisy           writes 1 MiB to standard error and ends with 0
//   limited_peer crash           dies of a bad memory access
//   limited_peer stdin           ends with 0 when standard input is at its end at once
//   limited_peer closed FD       ends with 0 when FD is not open in it (POSIX descriptors)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#endif

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc == 4) {
    std::fprintf(stderr, "%s\n", argv[3]);
    return std::atoi(argv[2]);
  }
  if (mode == "allocate" && argc == 3) {
    const std::size_t bytes = std::strtoull(argv[2], nullptr, 10) * 1024 * 1024;
    try {
      std::vector<char> block(bytes, 1);
      return block[bytes / 2] == 1 ? 0 : 1;
    } catch (const std::bad_alloc&) {
      return 12;
    }
  }
  if (mode == "spin") {
    volatile unsigned long long n = 0;
    for (;;)
      n = n + 1;
  }
  if (mode == "sleep") {
    for (;;)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "noisy") {
    const std::string line(1023, 'x');
    for (int i = 0; i < 1024; ++i)
      std::fprintf(stderr, "%s\n", line.c_str());
    return 0;
  }
  if (mode == "crash") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (mode == "stdin") return std::getchar() == EOF ? 0 : 1;
#ifndef _WIN32
  if (mode == "closed" && argc == 3) return ::fcntl(std::atoi(argv[2]), F_GETFD) < 0 ? 0 : 1;
#endif
  std::fprintf(stderr, "limited_peer: unknown command\n");
  return 2;
}
