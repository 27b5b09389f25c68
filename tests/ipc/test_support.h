// Helpers of the transport tests: a capture of the log, peer processes, packet patterns.
#pragma once

#include "runtime/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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

// A peer process: the helper program with arguments.
class TPeer {
public:
  TPeer(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    for (auto& a : all)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&FPid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
      FPid = -1;
  }
  ~TPeer() { Kill(); }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  bool Started() const { return FPid > 0; }
  pid_t Pid() const { return FPid; }
  // Exit code, or -1 when it had to be killed after timeoutMs or died by a signal.
  int Join(int timeoutMs = 30000) {
    if (FPid <= 0) return FExit;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (::waitpid(FPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &status, 0);
        FPid = -1;
        return FExit = -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FPid = -1;
    return FExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGKILL);
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
  }

private:
  pid_t FPid = -1;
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
  return "itest_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + base;
}

} // namespace testsupport
