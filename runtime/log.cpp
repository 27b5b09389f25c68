/*
 * Sends log texts and trace scopes to two spdlog-backed instances. A typical log call tests the
 * main instance, adds the thread's context prefix and hands the text to Write; problem entries
 * then go to the error instance too, once it has taken over the main one's enabled state. A
 * TLogger scope samples resources and the count of uncaught exceptions on entry and compares them
 * on exit, which is how it notices an exception unwinding through it. The thread-local state links
 * these parts: it holds the current context and the exception reported last.
 */
#include "runtime/log.h"

#include "platform/process.h"
#include "runtime/classes.h"
#include "runtime/exceptions.h"

#include <spdlog/sinks/null_sink.h>

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <exception>
#include <thread>

namespace tolvik {

// Separate from the enabled state of each instance: a scope needs this flag and the main instance
// on to write its entry, while the free log functions test only the main instance.
std::atomic<bool> GLoggingEnabled{false};
// The default has neither IPC bit (0x20000000, 0x40000000), so TraceEnabled is false for those
// traces until the mask is changed.
std::atomic<std::uint32_t> LogTypeMask{0x0FFFFFFF};

namespace {

std::atomic<TResourceSet> GDefaultResources{0};
std::atomic<int> GScopeDepth{0};

// Identity of an exception, so that one unwinding through nested scopes is reported once.
struct TExceptionId {
  const void* Object = nullptr;
  std::uint64_t Serial = 0; // the system's own exceptions
  int Uncaught = 0;         // tells apart exceptions of classes we cannot see the object of
  bool operator==(const TExceptionId&) const = default;
};

struct TThreadLogState {
  const void* Context = nullptr; // set by a thread scope for its duration
  TExceptionId LastReported;
};
thread_local TThreadLogState tState;

std::string ProgramFileName() {
  std::string path = platform::ProgramPath();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

spdlog::level::level_enum LevelOf(TEntryKind kind) {
  switch (kind) {
  case TEntryKind::Debug:
  case TEntryKind::Memory:
    return spdlog::level::debug;
  case TEntryKind::Warning:
    return spdlog::level::warn;
  case TEntryKind::Error:
  case TEntryKind::Exception:
    return spdlog::level::err;
  case TEntryKind::Fatal:
    return spdlog::level::critical;
  case TEntryKind::EnterMethod:
  case TEntryKind::LeaveMethod:
  case TEntryKind::EnterThread:
  case TEntryKind::LeaveThread:
  case TEntryKind::EnterProcess:
  case TEntryKind::LeaveProcess:
    return spdlog::level::trace;
  case TEntryKind::Message:
    break;
  }
  return spdlog::level::info;
}

// The error instance follows the main one: it is on exactly when the main one is.
void SyncErrorInstance() {
  TLogInstance& error = ErrorLog();
  bool locked = error.SessionLock().try_lock_for(std::chrono::milliseconds(DEFAULT_LOCK_TIMEOUT));
  error.SetEnabled(MainLog().Enabled());
  if (locked) error.SessionLock().unlock();
}

void WriteBoth(TEntryKind kind, std::string_view text) {
  MainLog().Write(kind, text);
  // Runs before the error write, so the first problem after the main log is switched on reaches
  // the error log as well.
  SyncErrorInstance();
  ErrorLog().Write(kind, text);
}

std::string HexDump(std::string_view title, const void* address, std::size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const std::uint8_t*>(address);
  std::string out = Format("%.*s (%zu bytes)", static_cast<int>(title.size()), title.data(), size);
  // Each row starts with its offset and the last may be short: 20 bytes give row 00000000 with 16
  // bytes and row 00000010 with 4.
  for (std::size_t line = 0; line < size; line += 16) {
    out += Format("\n%.8zx ", line);
    for (std::size_t i = line; i < line + 16 && i < size; ++i) {
      out += ' ';
      out += digits[bytes[i] >> 4];
      out += digits[bytes[i] & 15];
    }
  }
  return out;
}

// Call only while an exception is being handled: a rethrow with none ends the program through
// std::terminate.
TExceptionId CurrentExceptionId() {
  try {
    throw;
  } catch (const Exception& e) {
    return TExceptionId{&e, e.Serial(), 0};
  } catch (const std::exception& e) {
    return TExceptionId{&e, 0, 0};
  } catch (...) {
    return TExceptionId{nullptr, 0, std::uncaught_exceptions()};
  }
}

// The exception unwinding through a scope's destructor: the newest of the system's own, or an
// unknown one.
TExceptionId UnwindingExceptionId(std::string& text) {
  if (const Exception* e = NewestException()) {
    text = ExceptionText(*e);
    return TExceptionId{e, e->Serial(), 0};
  }
  text = "Unknown exception";
  return TExceptionId{nullptr, 0, std::uncaught_exceptions()};
}

} // namespace

const char* EntryKindTag(TEntryKind kind) {
  switch (kind) {
  case TEntryKind::Message:
    return "";
  case TEntryKind::Debug:
    return "";
  case TEntryKind::Warning:
    return "";
  case TEntryKind::Error:
    return "";
  case TEntryKind::Fatal:
    return "[Fatal] ";
  case TEntryKind::Exception:
    return "[Exception] ";
  case TEntryKind::Memory:
    return "[Memory] ";
  case TEntryKind::EnterMethod:
    return "[Enter] ";
  case TEntryKind::LeaveMethod:
    return "[Leave] ";
  case TEntryKind::EnterThread:
    return "[Thread enter] ";
  case TEntryKind::LeaveThread:
    return "[Thread leave] ";
  case TEntryKind::EnterProcess:
    return "[Process enter] ";
  case TEntryKind::LeaveProcess:
    return "[Process leave] ";
  }
  return "";
}

// Starts with a sink that discards everything, so Logger() has a valid object to return before
// SetLogger is called.
TLogInstance::TLogInstance(std::string name)
    : FLogger(std::make_shared<spdlog::logger>(std::move(name),
                                               std::make_shared<spdlog::sinks::null_sink_mt>())),
      FAppName(ProgramFileName()) {
  // A new spdlog logger drops levels below info, which would lose the debug and trace entries. A
  // logger passed to SetLogger brings its own level.
  FLogger->set_level(spdlog::level::trace);
}

// Returns a shared reference, so a writer can finish on the old logger while SetLogger puts in
// another.
std::shared_ptr<spdlog::logger> TLogInstance::Logger() const {
  std::lock_guard lock(FLoggerLock);
  return FLogger;
}

void TLogInstance::SetLogger(std::shared_ptr<spdlog::logger> logger) {
  std::lock_guard lock(FLoggerLock);
  FLogger = std::move(logger);
}

void TLogInstance::Write(TEntryKind kind, std::string_view text) {
  // Counted before the check: switching off waits for every write that saw "enabled".
  FWriters.fetch_add(1, std::memory_order_seq_cst);
  // The destructor runs on the early returns and on an exception too. One missed decrement would
  // make every later WaitForWriters use up its full second.
  struct TDone {
    std::atomic<int>& Writers;
    ~TDone() { Writers.fetch_sub(1, std::memory_order_release); }
  } done{FWriters};
  if (!FEnabled.load(std::memory_order_seq_cst)) return;
  // Declared after done and so destroyed before it: this reference to the logger is released
  // before the writer count drops.
  std::shared_ptr<spdlog::logger> logger = Logger();
  if (!logger) return;
  // The text is passed as an argument, so braces inside it are printed and not read as format
  // fields.
  logger->log(LevelOf(kind), "{}{}", EntryKindTag(kind), text);
}

// Switch the instance off first; while it is on, new writers can keep the count above zero. The
// wait gives up after one second, so returning does not prove that the writers have finished.
void TLogInstance::WaitForWriters() {
  // Pairs with the writer's count-then-check. A read-modify-write reads the latest count: either it
  // sees the writer's increment and waits for it, or that increment reads from it and the writer
  // then sees "disabled". (A fence would do the same, but the thread sanitizer does not see fences
  // and GCC refuses them in its builds.)
  int writers = FWriters.fetch_add(0, std::memory_order_seq_cst);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (writers != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
    writers = FWriters.load(std::memory_order_acquire);
  }
}

// The instances live until the process ends: code that runs while a program or a library shuts
// down may still log, whatever the order in which static objects go.
TLogInstance& MainLog() {
  static TLogInstance* instance = new TLogInstance("Main");
  return *instance;
}

TLogInstance& ErrorLog() {
  static TLogInstance* instance = new TLogInstance("Error");
  return *instance;
}

// The precision of 4 is a minimum width and cuts nothing: context 0x2A is shown as 002A, and
// 0x7F20A0 as 7F20A0.
std::string Decorate(std::string_view text) {
  if (tState.Context == nullptr) return std::string(text);
  return Format("[%.4" PRIxPTR "]%s %.*s", reinterpret_cast<std::uintptr_t>(tState.Context), "",
                static_cast<int>(text.size()), text.data());
}

// Testing the main instance is enough for both logs, because WriteBoth copies its state to the
// error instance.
void LogError(std::string_view text) {
  if (!MainLog().Enabled()) return;
  WriteBoth(TEntryKind::Error, Decorate(text));
}

void LogWarning(std::string_view text) {
  if (!MainLog().Enabled()) return;
  WriteBoth(TEntryKind::Warning, Decorate(text));
}

void LogFatal(std::string_view text) {
  if (!MainLog().Enabled()) return;
  WriteBoth(TEntryKind::Fatal, Decorate(text));
}

namespace {
void WriteException(std::string_view title) {
  std::string text = Decorate(title) + " " + ExceptionText(std::current_exception());
  WriteBoth(TEntryKind::Exception, text);
}
} // namespace

void LogException(std::string_view text) {
  // Recorded even while the log is off. When one of the system's own exceptions is logged here and
  // then rethrown, the outer scopes find the same object and serial in LastReported and do not
  // report it again.
  if (std::current_exception()) tState.LastReported = CurrentExceptionId();
  if (!MainLog().Enabled()) return;
  WriteException(text);
}

void LogDebug(std::string_view text) {
  if (!MainLog().Enabled()) return;
  MainLog().Write(TEntryKind::Debug, Decorate(text));
}

void LogMessage(std::string_view text) {
  if (!MainLog().Enabled()) return;
  MainLog().Write(TEntryKind::Message, Decorate(text));
}

void LogMessageFmt(const char* format, ...) {
  if (!MainLog().Enabled()) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  // Decorate takes the finished text as an argument, so percent signs that came in through the
  // arguments are not formatted a second time.
  MainLog().Write(TEntryKind::Message, Decorate(text));
}

// The bytes must stay readable only during the call, since the dump is turned into text before it
// returns. A null address or zero size writes nothing.
void LogMemory(std::string_view title, const void* address, std::size_t size) {
  if (size == 0 || address == nullptr || !MainLog().Enabled()) return;
  MainLog().Write(TEntryKind::Memory, HexDump(Decorate(title), address, size));
}

void LogThreadStarted(std::string_view name) {
  if (!MainLog().Enabled()) return;
  LogMessageFmt("Thread %.*s started.", static_cast<int>(name.size()), name.data());
  // The second entry carries the bare name, so that it directly follows the thread tag.
  MainLog().Write(TEntryKind::EnterThread, name);
}

void LogThreadStopped(std::string_view name) {
  if (!MainLog().Enabled()) return;
  LogMessageFmt("Thread %.*s stopped.", static_cast<int>(name.size()), name.data());
  MainLog().Write(TEntryKind::LeaveThread, name);
}

void SetDefaultResources(TResourceSet resources) {
  GDefaultResources.store(resources);
}
TResourceSet DefaultResources() {
  return GDefaultResources.load(std::memory_order_relaxed);
}
int ScopeDepth() {
  return GScopeDepth.load();
}

// --- TLogger ---------------------------------------------------------------------------------

namespace {
// An object at 0x55A0 gives "$55A0 " and its type name, after the context prefix if the thread has
// one; Enter then appends the method.
std::string ObjectModuleName(const void* sender, const std::type_info& type) {
  return Decorate(Format("$%.4" PRIxPTR " %s", reinterpret_cast<std::uintptr_t>(sender),
                         platform::ShortTypeName(type).c_str()));
}
} // namespace

TLogger::TLogger(const void* sender, const std::type_info& senderType, bool senderIsThread)
    : FKind(TKind::Thread), FThreadIsObject(senderIsThread), FOuterContext(tState.Context) {
  // Done before the logging test, so a scope opened while logging is off still gives its prefix to
  // texts logged after it is switched on. The destructor restores the outer context whether or not
  // an entry was written.
  tState.Context = sender;
  if (!LoggingEnabled() || !MainLog().Enabled()) return;
  std::string className = platform::ShortTypeName(senderType);
  if (senderIsThread) {
    GScopeDepth.fetch_add(1, std::memory_order_relaxed);
    FUncaughtAtEntry = std::uncaught_exceptions();
    FResources = DefaultResources();
    FWritten = true;
    FTitle = className;
    LogThreadStarted(className);
  } else {
    Enter(className, Decorate("Execute"), 0);
  }
}

// The context is per thread and each scope remembers only the one it replaced, so thread scopes
// must end on the thread that made them, innermost first.
void TLogger::RestoreContext() {
  tState.Context = FOuterContext;
}

void TLogger::EnterObject(const void* sender, const std::type_info& senderType,
                          std::string_view method, TResourceSet resources) {
  // Returning here leaves FWritten false, so the destructor skips Leave and the scope depth stays
  // balanced.
  if (!MainLog().Enabled()) return;
  Enter(ObjectModuleName(sender, senderType), method, resources);
}

void TLogger::EnterModule(std::string_view module, std::string_view method,
                          TResourceSet resources) {
  if (!MainLog().Enabled()) return;
  Enter(Decorate(module), method, resources);
}

void TLogger::Enter(std::string module, std::string_view method, TResourceSet resources) {
  GScopeDepth.fetch_add(1, std::memory_order_relaxed);
  // The baseline for Leave. A scope opened in a destructor during unwinding starts at 1 and
  // normally ends at 1, so it does not report an exception that began outside it.
  FUncaughtAtEntry = std::uncaught_exceptions();
  // The set is fixed here for the life of the scope, so a later SetDefaultResources cannot make
  // Leave show a difference for a value that was not sampled.
  FResources = resources | DefaultResources();
  FWritten = true;
  FTitle = std::move(module);
  FTitle += '.';
  FTitle += method;
  // Sampled after the title is built, so its storage is already there in both readings and does
  // not show up as a difference.
  if (FResources & rsMemory) FEnterMemoryUsed = platform::HeapBytesInUse();
  if (FResources & rsHandles) FEnterHandlesUsed = platform::OpenHandleCount();
  // Taken after the other samples to keep their cost out of the elapsed time; writing the enter
  // entry below is still included.
  if (FResources & rsTime) FStart = std::chrono::steady_clock::now();
  MainLog().Write(TEntryKind::EnterMethod, FTitle + ResourceFigures(FResources, false));
}

// With 1000 bytes on entry and 1500 now, withDiff gives " MEM: 1500 DIFF: 500"; the difference is
// negative when the scope freed more than it took. Elapsed time appears only with withDiff.
std::string TLogger::ResourceFigures(TResourceSet resources, bool withDiff) const {
  std::string out;
  if (withDiff && (resources & rsTime)) {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - FStart)
                    .count();
    out += Format(" Elapsed: %.2f", ms);
  }
  if (resources & rsMemory) {
    std::int64_t now = platform::HeapBytesInUse();
    out += withDiff ? Format(" MEM: %lld DIFF: %lld", static_cast<long long>(now),
                             static_cast<long long>(now - FEnterMemoryUsed))
                    : Format(" MEM: %lld", static_cast<long long>(now));
  }
  if (resources & rsGdi) {
    // No GDI on this platform: the figure is always 0.
    out += withDiff ? Format(" GDI: %d DIFF: %d", 0, 0) : Format(" GDI: %d", 0);
  }
  if (resources & rsHandles) {
    std::int64_t now = platform::OpenHandleCount();
    out += withDiff ? Format(" HANDLES: %lld DIFF: %lld", static_cast<long long>(now),
                             static_cast<long long>(now - FEnterHandlesUsed))
                    : Format(" HANDLES: %lld", static_cast<long long>(now));
  }
  return out;
}

void TLogger::Leave() {
  // Undone before any test of the log, so the depth stays right even if logging was switched off
  // while the scope was open.
  GScopeDepth.fetch_sub(1, std::memory_order_relaxed);
  if (std::uncaught_exceptions() > FUncaughtAtEntry) {
    std::string text;
    TExceptionId id = UnwindingExceptionId(text);
    // A text containing EIdSocketError is not written, yet its id is still stored below like that
    // of a reported exception.
    if (!(id == tState.LastReported) && text.find("EIdSocketError") == std::string::npos) {
      WriteBoth(TEntryKind::Error, Decorate(Format("%s: %s", FTitle.c_str(), text.c_str())));
    }
    tState.LastReported = id;
  } else {
    // A normal exit forgets the last exception. Unknown exceptions are told apart only by their
    // count, so without this a later one with the same count would pass as already reported.
    tState.LastReported = TExceptionId{};
  }

  // For a thread object the title is just the class name, and its stop entries carry no resource
  // figures.
  if (FKind == TKind::Thread && FThreadIsObject) {
    LogThreadStopped(FTitle);
  } else if (MainLog().Enabled()) {
    MainLog().Write(TEntryKind::LeaveMethod, FTitle + ResourceFigures(FResources, true));
  }
}

void TLogger::LogDebug(std::string_view text) {
  tolvik::LogDebug(text);
}
void TLogger::LogError(std::string_view text) {
  tolvik::LogError(text);
}

// Unlike the free function of this name, it does not record the exception in LastReported.
void TLogger::LogException(std::string_view text) {
  if (!MainLog().Enabled()) return;
  WriteException(text);
}

void TLogger::LogInfo(std::string_view text) {
  tolvik::LogMessage(text);
}
void TLogger::LogWarning(std::string_view text) {
  tolvik::LogWarning(text);
}
// The colour is dropped, since an entry carries only a kind and a text.
void TLogger::LogColored(std::string_view text, std::uint32_t) {
  tolvik::LogMessage(text);
}

void TLogger::LogCallStack(std::string_view text) {
  tolvik::LogMessage(std::string("[CallStack] ").append(text));
}

void TLogger::LogTitle(std::string_view title, std::string_view text) {
  tolvik::LogMessage(std::string(title).append(". ").append(text));
}

// Shows current values without differences, so rsTime adds nothing here. The text gets no context
// prefix.
void TLogger::LogResources(std::string_view text, TResourceSet resources) {
  if (!MainLog().Enabled()) return;
  MainLog().Write(TEntryKind::Message, std::string(text) + ResourceFigures(resources, false));
}

// Texts are written as given, without the context prefix. llDebugInfo falls to the default and
// becomes a Message entry; only llDebugProc is written as Debug.
void TLogger::LogMsg(TLogLevel level, std::string_view text) {
  if (!MainLog().Enabled()) return;
  switch (level) {
  case llError:
    WriteBoth(TEntryKind::Error, text);
    break;
  case llWarning:
    WriteBoth(TEntryKind::Warning, text);
    break;
  case llDebugProc:
    MainLog().Write(TEntryKind::Debug, text);
    break;
  default:
    MainLog().Write(TEntryKind::Message, text);
    break;
  }
}

// Writes the same kind of entry as LogInfo, but without the context prefix.
void TLogger::ODS(std::string_view text) {
  if (!MainLog().Enabled()) return;
  MainLog().Write(TEntryKind::Message, text);
}

void TLogger::Dump(std::string_view title, const void* ptr, std::size_t len) {
  tolvik::LogMemory(title, ptr, len);
}

// The header only forward-declares TMyThread, and DynamicType needs the complete class. TLogger
// cannot be copied, so the returned object is built directly in the caller's variable, and the
// context is set and restored exactly once.
TLogger LogThreadScope(const TMyThread* thread) {
  return TLogger(thread, DynamicType(thread), true);
}

} // namespace tolvik
