// Test helper: switches both log instances on with sinks that keep every entry in memory.
#pragma once

#include "runtime/log.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// Keeps log output in memory so that a test can look at it afterwards. LogCapture puts one
// CaptureSink behind each of the two tolvik logs; a message logged there reaches sink_it_, which
// stores its level and text as an Entry. Count, Has and Texts read a copy taken under the sink's
// mutex, so a test may ask while other threads still log.
struct Entry {
  spdlog::level::level_enum Level;
  std::string Text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::vector<Entry> Entries() {
    std::lock_guard lock(mutex_);
    return FEntries;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (auto& e : Entries())
      out.push_back(e.Text);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    FEntries.clear();
  }
  // Number of entries containing the text.
  int Count(const std::string& needle) {
    // Entries are counted, not occurrences: a text that holds needle twice adds 1.
    auto all = Entries();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const Entry& e) {
      return e.Text.find(needle) != std::string::npos;
    }));
  }
  bool Has(const std::string& needle) { return Count(needle) > 0; }

protected:
  // base_sink calls this with mutex_ already held, so locking it here would deadlock. The payload
  // is only a view that ends with the call, hence the copy.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    FEntries.push_back(Entry{msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

private:
  std::vector<Entry> FEntries;
};

// Installs capture sinks on both instances and turns logging on; restores "off" when destroyed.
class LogCapture {
public:
  LogCapture() : Main(std::make_shared<CaptureSink>()), Error(std::make_shared<CaptureSink>()) {
    auto mainLogger = std::make_shared<spdlog::logger>("test-main", Main);
    auto errorLogger = std::make_shared<spdlog::logger>("test-error", Error);
    // A new spdlog logger starts at info and would drop trace and debug messages.
    mainLogger->set_level(spdlog::level::trace);
    errorLogger->set_level(spdlog::level::trace);
    tolvik::MainLog().SetLogger(mainLogger);
    tolvik::ErrorLog().SetLogger(errorLogger);
    tolvik::MainLog().SetEnabled(true);
    tolvik::GLoggingEnabled = true;
  }
  ~LogCapture() {
    tolvik::GLoggingEnabled = false;
    tolvik::MainLog().SetEnabled(false);
    tolvik::ErrorLog().SetEnabled(false);
  }
  std::shared_ptr<CaptureSink> Main;
  std::shared_ptr<CaptureSink> Error;
};

} // namespace testing_support
