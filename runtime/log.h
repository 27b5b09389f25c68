// Log calls and trace scopes. Output goes to two log instances: the main one receives every
// entry, the error one only warnings, errors, fatal entries and exceptions, so that problems end up
// in a small log of their own. Both start disabled; the logging configuration switches them on.
// While they are off every call here costs a flag test and writes nothing.
#pragma once

#include "runtime/exceptions.h"
#include "runtime/format.h"

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>

namespace tolvik {

enum TLogLevel { llError, llWarning, llDebugInfo, llDebugProc };

enum TResource : std::uint8_t { rsMemory = 1, rsGdi = 2, rsTime = 4, rsHandles = 8 };
using TResourceSet = std::uint8_t;

// Kinds of entries, carried to the sinks as a prefix of the payload so that any sink (file,
// memory ring, viewer) can show them apart.
enum class TEntryKind {
  Message,
  Debug,
  Warning,
  Error,
  Fatal,
  Exception,
  Memory,
  EnterMethod,
  LeaveMethod,
  EnterThread,
  LeaveThread,
  EnterProcess,
  LeaveProcess,
};
const char* EntryKindTag(TEntryKind kind);

// Bits of LogTypeMask with a consumer: IPC and RPC step traces, and their create/destroy scopes.
constexpr std::uint32_t LOG_TYPE_IPC_STEPS = 0x20000000;
constexpr std::uint32_t LOG_TYPE_IPC_LIFETIME = 0x40000000;

// Process-wide values that trace sites test before they format anything.
extern std::atomic<bool> GLoggingEnabled;
extern std::atomic<std::uint32_t> LogTypeMask;

inline bool LoggingEnabled() {
  return GLoggingEnabled.load(std::memory_order_relaxed);
}
inline bool TraceEnabled(std::uint32_t typeBits) {
  return LoggingEnabled() && (LogTypeMask.load(std::memory_order_relaxed) & typeBits) != 0;
}

// One log instance: its own spdlog logger and sinks, its enabled state and its session lock.
class TLogInstance {
public:
  explicit TLogInstance(std::string name);

  bool Enabled() const { return FEnabled.load(std::memory_order_acquire); }
  void SetEnabled(bool value) { FEnabled.store(value, std::memory_order_release); }

  // The sinks belong to the logger; the configuration replaces them while the program runs.
  std::shared_ptr<spdlog::logger> Logger() const;
  void SetLogger(std::shared_ptr<spdlog::logger> logger);

  void Write(TEntryKind kind, std::string_view text);
  // Waits (bounded) until writes that passed the enabled check before it was switched off have
  // finished, so that an entry written after that belongs to nobody else.
  void WaitForWriters();

  const std::string& AppName() const { return FAppName; }
  void SetAppName(std::string name) { FAppName = std::move(name); }

  std::timed_mutex& SessionLock() { return FSessionLock; }

private:
  std::atomic<bool> FEnabled{false};
  std::atomic<int> FWriters{0};
  mutable std::mutex FLoggerLock;
  std::shared_ptr<spdlog::logger> FLogger;
  std::string FAppName;
  std::timed_mutex FSessionLock;
};

TLogInstance& MainLog();
TLogInstance& ErrorLog();

// Texts are decorated with the thread's context prefix "[%.4x] " when a thread scope set one.
std::string Decorate(std::string_view text);

void LogError(std::string_view text);
void LogWarning(std::string_view text);
void LogFatal(std::string_view text);
// Logs the exception being handled (call it inside a catch block), titled text + " ".
void LogException(std::string_view text);
void LogDebug(std::string_view text);
void LogMessage(std::string_view text);
void LogMessageFmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogMemory(std::string_view title, const void* address, std::size_t size);
void LogThreadStarted(std::string_view name);
void LogThreadStopped(std::string_view name);

// The interface of a trace scope.
class ILogger {
public:
  virtual ~ILogger() = default;
  virtual void LogDebug(std::string_view text) = 0;
  virtual void LogError(std::string_view text) = 0;
  virtual void LogException(std::string_view text) = 0;
  virtual void LogInfo(std::string_view text) = 0;
  virtual void LogWarning(std::string_view text) = 0;
  virtual void LogColored(std::string_view text, std::uint32_t color) = 0;
  virtual void LogCallStack(std::string_view text) = 0;
  virtual void LogTitle(std::string_view title, std::string_view text) = 0;
  virtual void LogResources(std::string_view text, TResourceSet resources) = 0;
  virtual void LogMsg(TLogLevel level, std::string_view text) = 0;
  virtual void ODS(std::string_view text) = 0;
  virtual void Dump(std::string_view title, const void* ptr, std::size_t len) = 0;
};

// A trace scope: logs its entry when made and its exit, with elapsed time and resource use, when
// it goes out of scope; reports an exception that unwinds through it, once per exception.
// Keep it in a local: `auto scope = LogScope(this, "Open");`. While logging is off a scope costs
// a flag test and changes nothing.
class TLogger final : public ILogger {
public:
  enum class TKind { Method, Thread };

  // Thread scope: sets the thread's context object to sender until the scope ends.
  TLogger(const void* sender, const std::type_info& senderType, bool senderIsThread);
  // Method scope of an object.
  TLogger(const void* sender, const std::type_info& senderType, std::string_view method,
          TResourceSet resources) {
    if (LoggingEnabled()) EnterObject(sender, senderType, method, resources);
  }
  // Method scope of a module.
  TLogger(std::string_view module, std::string_view method, TResourceSet resources) {
    if (LoggingEnabled()) EnterModule(module, method, resources);
  }
  ~TLogger() override {
    if (FWritten) Leave();
    if (FKind == TKind::Thread) RestoreContext();
  }

  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  void LogDebug(std::string_view text) override;
  void LogError(std::string_view text) override;
  void LogException(std::string_view text) override;
  void LogInfo(std::string_view text) override;
  void LogWarning(std::string_view text) override;
  void LogColored(std::string_view text, std::uint32_t color) override;
  void LogCallStack(std::string_view text) override;
  void LogTitle(std::string_view title, std::string_view text) override;
  void LogResources(std::string_view text, TResourceSet resources) override;
  void LogMsg(TLogLevel level, std::string_view text) override;
  void ODS(std::string_view text) override;
  void Dump(std::string_view title, const void* ptr, std::size_t len) override;

  const std::string& Title() const { return FTitle; }

private:
  void EnterObject(const void* sender, const std::type_info& senderType, std::string_view method,
                   TResourceSet resources);
  void EnterModule(std::string_view module, std::string_view method, TResourceSet resources);
  void Enter(std::string module, std::string_view method, TResourceSet resources);
  void Leave();
  void RestoreContext();
  std::string ResourceFigures(TResourceSet resources, bool withDiff) const;

  TKind FKind = TKind::Method;
  bool FThreadIsObject = false;
  bool FWritten = false; // the entry was logged, so the exit is logged too
  std::string FTitle;    // module + "." + method
  TResourceSet FResources = 0;
  std::int64_t FEnterMemoryUsed = 0;
  std::int64_t FEnterGdiUsed = 0;
  std::int64_t FEnterHandlesUsed = 0;
  std::chrono::steady_clock::time_point FStart{};
  int FUncaughtAtEntry = 0;
  const void* FOuterContext = nullptr; // thread scopes: the context to put back
};

// Resources added to every method scope.
void SetDefaultResources(TResourceSet resources);
TResourceSet DefaultResources();

// Process-wide count of open scopes that logged their entry.
int ScopeDepth();

template <typename T> const std::type_info& DynamicType(const T* sender) {
  if constexpr (std::is_polymorphic_v<T>) {
    return sender != nullptr ? typeid(*sender) : typeid(T);
  } else {
    return typeid(T);
  }
}

template <typename T>
TLogger LogScope(const T* sender, std::string_view method, TResourceSet resources = 0) {
  return TLogger(sender, DynamicType(sender), method, resources);
}
template <typename T> TLogger LogCreateScope(const T* sender, TResourceSet resources = 0) {
  return TLogger(sender, DynamicType(sender), "Create", resources);
}
template <typename T> TLogger LogDestroyScope(const T* sender, TResourceSet resources = 0) {
  return TLogger(sender, DynamicType(sender), "Destroy", resources);
}
inline TLogger LogNamedScope(std::string_view module, std::string_view method,
                             TResourceSet resources = 0) {
  return TLogger(module, method, resources);
}

class TMyThread;
// A thread scope for the whole of a thread's Execute: every text logged on the thread while it is
// open carries the thread's context prefix.
TLogger LogThreadScope(const TMyThread* thread);
template <typename T> TLogger LogObjectThreadScope(const T* sender) {
  return TLogger(sender, DynamicType(sender), false);
}

// Runs f at a boundary where nothing may escape (a window's or a shell's event handler): a
// failure is logged under `what` and goes no further.
template <typename F> void Guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    LogException(std::string(what) + ": " + ExceptionText(e));
  } catch (...) {
    LogException(std::string(what) + ": unknown exception");
  }
}

} // namespace tolvik
