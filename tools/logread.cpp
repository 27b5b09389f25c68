// solvanta-logread: prints the entries of encrypted log files.
//
//   solvanta-logread [--key-file FILE | --key KEY] LOGFILE...
//
// The key is taken from --key-file (its first line), else --key, else the environment variable
// SOLVANTA_LOG_KEY. Exit status: 0 all entries printed, 1 usage, 2 wrong key, 3 damaged or
// unreadable file. Nothing is printed that did not pass authentication.
#include "runtime/log_crypto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_USAGE = 1;
constexpr int EXIT_WRONG_KEY = 2;
constexpr int EXIT_DAMAGED = 3;

void Usage() {
  std::cerr << "usage: solvanta-logread [--key-file FILE | --key KEY] LOGFILE...\n"
               "The key may also come from the environment variable SOLVANTA_LOG_KEY.\n";
}

// Binary mode leaves a carriage return in the line, so the one before the newline is dropped here.
// An empty file still returns true with an empty key, which main then refuses.
bool ReadKeyFile(const std::string& path, std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::getline(in, key);
  if (!key.empty() && key.back() == '\r') key.pop_back();
  return true;
}

int PrintLog(const std::string& path, const std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << path << ": cannot open the file\n";
    return EXIT_DAMAGED;
  }
  try {
    // Built inside the try so that exceptions from the constructor and from Next are turned into
    // exit codes alike.
    tolvik::TEncryptedLogReader reader(in, key);
    std::string entry;
    while (reader.Next(entry)) {
      std::cout << entry;
      // Entries that already end in a newline are not given a second one: "a\n" stays as it is,
      // "a" gains a newline, and an empty entry prints as a blank line.
      if (entry.empty() || entry.back() != '\n') std::cout << '\n';
    }
    // Flushed before the warning, so that on a shared terminal the entries come out ahead of it.
    std::cout.flush();
    // A cut-off last entry is only a warning: the result stays 0 and main goes on to the next
    // file.
    if (reader.Truncated()) {
      std::cerr << path
                << ": warning: the last entry is incomplete (the log ended while it was "
                   "being written); "
                << reader.EntriesRead() << " entries read\n";
    }
    return 0;
  } catch (const tolvik::EWrongLogKey&) {
    std::cerr << path << ": wrong key: the key does not open this log\n";
    return EXIT_WRONG_KEY;
  } catch (const std::exception& e) {
    // Entries read before the damage have already been written and stay in the output; the error
    // follows them.
    std::cout.flush();
    std::cerr << path << ": damaged log: " << e.what() << "\n";
    return EXIT_DAMAGED;
  }
}

} // namespace

int main(int argc, char** argv) {
  try {
    std::string key;
    bool haveKey = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      // An option given last, with no value after it, fails this test and falls through to the '-'
      // branch, which prints the usage.
      if ((arg == "--key" || arg == "--key-file") && i + 1 < argc) {
        std::string value = argv[++i];
        if (arg == "--key") {
          key = value;
        } else if (!ReadKeyFile(value, key)) {
          std::cerr << "cannot read the key file " << value << "\n";
          return EXIT_USAGE;
        }
        // Set even for an empty value, so an explicit empty key is refused below instead of being
        // replaced by the environment variable.
        haveKey = true;
      } else if (arg == "--help" || arg == "-h") {
        Usage();
        return 0;
      } else if (!arg.empty() && arg[0] == '-') {
        Usage();
        return EXIT_USAGE;
      } else {
        files.push_back(arg);
      }
    }
    if (!haveKey) {
      const char* env = std::getenv("SOLVANTA_LOG_KEY");
      if (env != nullptr) {
        key = env;
        haveKey = true;
      }
    }
    if (!haveKey || key.empty() || files.empty()) {
      Usage();
      return EXIT_USAGE;
    }
    // The first file that fails ends the run with its code; the files after it are not opened.
    for (const std::string& file : files) {
      int result = PrintLog(file, key);
      if (result != 0) return result;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "solvanta-logread: " << e.what() << "\n";
    return EXIT_DAMAGED;
  }
}
