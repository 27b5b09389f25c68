// Connections of the log instances. A connection template such as
//   file(filename="app.sil", encrypt=true, key="...", maxsize="100MB", maxparts=10)
//   mem(maxsize=2048), pipe(pipename=solvanta, reconnect=true, reconnect.interval=1s)
// lists one or more connections; each becomes a sink of the instance's logger:
//   file / text  log file in parts; options filename, maxsize (KB unless KB/MB/GB follows),
//                maxparts, rotate (none, hourly, daily, weekly, monthly), encrypt, key
//   mem          in-memory ring of the newest entries (maxsize, KB); written out on request
//   pipe         local socket to a log viewer (pipename, reconnect, reconnect.interval); skipped
//                while nothing listens
#pragma once

#include "platform/files.h"
#include "platform/local_socket.h"
#include "runtime/exceptions.h"
#include "runtime/log_crypto.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tolvik {

class ELogConnection : public Exception {
public:
  explicit ELogConnection(const std::string& message) : Exception(message) {}
  std::string ClassName() const override { return "ELogConnection"; }
};

// One connection of a template: its protocol and its options in the order written.
struct TConnection {
  std::string Protocol;
  std::vector<std::pair<std::string, std::string>> Options;

  bool Has(const std::string& name) const;
  std::string Option(const std::string& name, const std::string& fallback = {}) const;
  bool BoolOption(const std::string& name, bool fallback) const;
};

// Parses a template; throws ELogConnection on a syntax error.
std::vector<TConnection> ParseConnections(const std::string& text);
// "100MB" -> bytes; a bare number counts kilobytes. Throws ELogConnection when unreadable.
std::uint64_t ParseByteSize(const std::string& text);
// "1s", "500" (milliseconds), "2m", "1h", "1d" -> milliseconds. Throws ELogConnection.
std::uint64_t ParseTimeSpanMs(const std::string& text);

// The kit's levels: Debug 0, Verbose 1, Message 2, Warning 3, Error 4, Fatal 5.
// Entries below the logger's minimum level are dropped; method and thread markers carry the
// default level.
class TKitLogger : public spdlog::logger {
public:
  TKitLogger(std::string name, std::vector<spdlog::sink_ptr> sinks, int level, int defaultLevel);
  void SetLevels(int level, int defaultLevel);
  int Level() const { return FLevel.load(); }
  int DefaultLevel() const { return FDefaultLevel.load(); }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;

private:
  std::atomic<int> FLevel;
  std::atomic<int> FDefaultLevel;
};

// Builds the logger of one instance from a template. A connection that cannot be made is left
// out and its reason added to failures.
std::shared_ptr<TKitLogger> MakeKitLogger(const std::string& name, const std::string& connections,
                                          int level, int defaultLevel,
                                          std::vector<std::string>& failures);

// Log file in parts, plain text or encrypted. The first part has the configured name; later
// parts insert their number before the extension (app.sil, app.2.sil, app.3.sil ...). A sink
// never appends to a file it did not start: it begins with the part after the highest one found.
class TFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  // Opens the first part; throws ELogConnection or ELogCrypto when it cannot.
  explicit TFileSink(const TConnection& connection);
  // Name of part n of the file name.
  static std::string PartName(const std::string& filename, std::uint64_t part);
  std::string CurrentFile();

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

private:
  void OpenPart(std::uint64_t part);
  std::string PeriodKey() const;

  std::string FFilename;
  bool FEncrypt = false;
  std::string FKey;
  std::uint64_t FMaxSize = 0;  // bytes, 0 = no limit
  std::uint64_t FMaxParts = 0; // 0 = no limit
  std::string FRotate;         // "", "hourly", "daily", "weekly", "monthly"
  std::uint64_t FPart = 0;
  std::string FPeriod;
  std::string FCurrent;
  platform::TAppendFile FFile;
  std::unique_ptr<TEncryptedLogWriter> FWriter;
};

// The newest entries, kept in memory up to a size; written to a file on request.
class TMemorySink : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit TMemorySink(const TConnection& connection);
  // Writes the kept entries to path (encrypted when the connection asks for it) and returns how
  // many were written.
  std::size_t Dump(const std::string& path);
  std::vector<std::string> Entries();

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

private:
  std::uint64_t FMaxSize;
  bool FEncrypt = false;
  std::string FKey;
  std::deque<std::string> FEntries;
  std::uint64_t FSize = 0;
};

// Entries to a log viewer listening on a local socket; dropped while nothing listens.
class TPipeSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit TPipeSink(const TConnection& connection);

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

private:
  std::string FPipeName;
  bool FReconnect = false;
  std::chrono::milliseconds FInterval{0};
  std::chrono::steady_clock::time_point FNextAttempt{};
  platform::TLocalSocketClient FClient;
};

} // namespace tolvik
