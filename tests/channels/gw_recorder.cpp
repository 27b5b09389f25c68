// Stand-in for the gateway connector program in the connector tests: writes its arguments, joined
// by spaces, into the file "started" in its own folder, and ends.
#include "platform/platform.h"
#include "platform/process.h"

#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string folder = platform::ProgramPath();
  folder.erase(folder.rfind(PLATFORM_PATH_DELIMITER) + 1);
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  std::ofstream(folder + "started") << line << '\n';
  return 0;
}
