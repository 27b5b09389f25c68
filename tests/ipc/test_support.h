// Helpers of the transport tests: a capture of the log, peer processes, packet patterns.
#pragma once

#include "platform/process.h"
#include "runtime/log.h"
#include "support/child_process.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Collects what the main log instance writes while it lives, with the given type mask.
class TLogCapture {
public:
  explicit TLogCapture(std::uint32_t mask = 0) {
    FSink = std::make_shared<TSink>();
    FOldMain = tolvik::MainLog().Logger();
    FOldMask = tolvik::LogTypeMask.load();
    auto logger = std::make_shared<spdlog::logger>("capture", FSink);
    logger->set_level(spdlog::level::trace);
    tolvik::MainLog().SetLogger(logger);
    tolvik::MainLog().SetEnabled(true);
    tolvik::LogTypeMask.store(mask);
    tolvik::GLoggingEnabled.store(true);
  }
  ~TLogCapture() {
    tolvik::GLoggingEnabled.store(false);
    tolvik::MainLog().SetEnabled(false);
    tolvik::MainLog().SetLogger(FOldMain);
    tolvik::LogTypeMask.store(FOldMask);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard guard(FSink->Lock);
    return FSink->Lines;
  }
  int Count(const std::string& part) const {
    int n = 0;
    for (const auto& line : Lines())
      if (line.find(part) != std::string::npos) ++n;
    return n;
  }
  bool Contains(const std::string& part) const { return Count(part) > 0; }
  void Clear() {
    std::lock_guard guard(FSink->Lock);
    FSink->Lines.clear();
  }

private:
  struct TSink : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex Lock;
    std::vector<std::string> Lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard guard(Lock);
      Lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  std::shared_ptr<TSink> FSink;
  std::shared_ptr<spdlog::logger> FOldMain;
  std::uint32_t FOldMask = 0;
};

// A peer process: the helper program with arguments (and variables laid over this process's
// environment), its output in files of the temporary
// folder (read them when a peer fails). A peer still running when the object goes is killed.
class TPeer {
public:
  TPeer(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {}) {
    static int counter = 0;
    const std::string base = (std::filesystem::temp_directory_path() /
                              ("ipc_peer_" + std::to_string(platform::CurrentProcessId()) + "_" +
                               std::to_string(counter++)))
                                 .string();
    try {
      FChild.Start(program, args, env, base + ".out", base + ".err");
      FStarted = true;
    } catch (const std::exception&) {
      FStarted = false;
    }
  }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  bool Started() const { return FStarted; }
  int Pid() const { return static_cast<int>(FChild.Pid()); }
  // Exit code, or -1 when it had to be killed after timeoutMs or ended abnormally.
  int Join(int timeoutMs = 30000) {
    if (!FStarted) return FExit;
    FExit = FChild.Wait(timeoutMs);
    if (FExit < 0) FChild.Kill();
    FStarted = false;
    return FExit;
  }
  // Ends it at once, as a crash would (SIGKILL, TerminateProcess): no handler of its own runs.
  void Kill() {
    FChild.Kill();
    FStarted = false;
  }

private:
  testing_support::ChildProcess FChild;
  bool FStarted = false;
  int FExit = -1;
};

// The bytes of packet `seq` of writer `writer`: a recognisable header, then a pattern.
inline std::vector<std::uint8_t> PatternPacket(std::uint32_t writer, std::uint32_t seq,
                                               std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<std::uint8_t>((writer * 31 + seq * 131 + i * 7) & 0xFF);
  for (std::size_t i = 0; i < 4 && i < size; ++i)
    data[i] = static_cast<std::uint8_t>(writer >> (8 * i));
  for (std::size_t i = 4; i < 8 && i < size; ++i)
    data[i] = static_cast<std::uint8_t>(seq >> (8 * (i - 4)));
  return data;
}

inline std::string UniqueName(const std::string& base) {
  static int counter = 0;
  return "itest_" + std::to_string(platform::CurrentProcessId()) + "_" + std::to_string(counter++) +
         "_" + base;
}

} // namespace testsupport
