// A process-wide monitor that polls a set of files and tells subscribers when one of them changes.
// The logging configuration uses it to follow its ini file while a program runs.
#pragma once

#include "runtime/classes.h"
#include "runtime/suscriptors.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolvik {

// Which properties of a file count as a change (the Windows change-notification bits). Whether the
// file exists is always compared.
constexpr std::uint32_t FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x4;
constexpr std::uint32_t FILE_NOTIFY_CHANGE_SIZE = 0x8;
constexpr std::uint32_t FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;
constexpr std::uint32_t FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x20;
constexpr std::uint32_t FILE_NOTIFY_CHANGE_CREATION = 0x40;
constexpr std::uint32_t DEFAULT_FILE_FILTER = 0x58; // size, last write time, creation time

constexpr int DEFAULT_POLLING_FREQUENCY = 15; // seconds

// One snapshot of a watched file.
struct TFileRec {
  bool FInitiated = false;
  bool FExist = false;
  std::uint32_t FSizeLow = 0;
  std::uint32_t FSizeHigh = 0;
  std::uint32_t FAttr = 0;
  std::int64_t FTimeWr = 0;
  std::int64_t FTimeCr = 0;
  std::int64_t FTimeAcc = 0;
  std::uint64_t FIdentity = 0; // a replaced file counts as newly created
};

// Whether now differs from old for the properties selected by filter (existence always counts).
bool FileRecChanged(const TFileRec& old, const TFileRec& now, std::uint32_t filter);

class TFilesMonitor;

class TManagedFile {
public:
  // Subscribes event and takes the first snapshot without notifying.
  TManagedFile(TFilesMonitor* monitor, int shellClsid, std::string filename, TNotifyEvent event);
  ~TManagedFile();
  TManagedFile(const TManagedFile&) = delete;
  TManagedFile& operator=(const TManagedFile&) = delete;

  // The full name: the shell folder (when a shell folder id is set) followed by the file name.
  std::string Filename() const;
  int ShellClsid() const { return FShellClsid; }
  const std::string& RawFilename() const { return FFilename; }
  TSuscriptors& Suscriptors() { return FSuscriptors; }

  std::uint32_t Filter() const { return FFilter.load(); }
  void SetFilter(std::uint32_t filter) { FFilter = filter; }

  // Takes a snapshot and notifies the subscribers when the file changed since the last one.
  void Check();

private:
  TFileRec Snapshot() const;

  int FShellClsid;
  std::string FFilename;
  TSuscriptors FSuscriptors;
  std::atomic<std::uint32_t> FFilter{DEFAULT_FILE_FILTER};
  TFileRec FOldRec;
  std::string FShellFolder;
  TFilesMonitor* FFilesMonitor;
};

class TManagedThread : public TMyThread {
public:
  explicit TManagedThread(TFilesMonitor* owner) : FOwner(owner) {}
  ~TManagedThread() override;

  // Ends the polling at once, even in the middle of a wait.
  void TerminateAndWake();
  // Wakes the thread from its wait, which ends the current polling loop.
  void Wake();

protected:
  void Execute() override;

private:
  // Waits at most ms; true when woken (the wait did not time out).
  bool Wait(std::uint32_t ms);

  TFilesMonitor* FOwner;
  // The auto-reset wait event.
  std::mutex FWaitLock;
  std::condition_variable FWaitSignal;
  bool FWaitEvent = false;
};

class TFilesMonitor {
public:
  TFilesMonitor();
  // Stops the polling thread after its current check, then frees the managed files.
  ~TFilesMonitor();
  TFilesMonitor(const TFilesMonitor&) = delete;
  TFilesMonitor& operator=(const TFilesMonitor&) = delete;

  // Adds event to the managed file of the same shell folder id and file name, or creates that
  // managed file. The monitor owns it.
  TManagedFile* AddManagedFile(int shellClsid, const std::string& filename, TNotifyEvent event);
  TManagedFile* FindManagedFile(int shellClsid, const std::string& filename);

  // Starts the polling thread unless it runs.
  void Start();

  // Seconds between two checks (15 by default).
  int PollingFrequency() const { return static_cast<int>(FPollingMs.load() / 1000); }
  void SetPollingFrequency(int seconds);
  // The same in milliseconds, for programs and tests that need a shorter period.
  std::uint32_t PollingIntervalMs() const { return FPollingMs.load(); }
  void SetPollingIntervalMs(std::uint32_t ms);

  // Whether notifications are delivered on the main thread when the program has a dispatcher.
  bool Synchronized() const { return FSynchronized.load(); }
  void SetSynchronized(bool value) { FSynchronized = value; }

  // Ends the current polling loop, which then starts again.
  void SetSessionChanged();

  // Checks every managed file once, in list order, under the list lock.
  void CheckAll() { CheckAll(nullptr); }

private:
  friend class TManagedThread;
  // Stops early when thread (the polling thread) is terminated.
  void CheckAll(const TMyThread* thread);
  bool SessionChanged() const { return FSessionChanged.load(); }

  std::vector<std::unique_ptr<TManagedFile>> FManagedFiles;
  TMyCriticalSection FLock;
  std::atomic<std::uint32_t> FPollingMs{DEFAULT_POLLING_FREQUENCY * 1000};
  std::mutex FThreadLock;
  std::unique_ptr<TManagedThread> FManagedThread;
  std::atomic<bool> FSynchronized{true};
  std::atomic<bool> FSessionChanged{false};
};

// The process's monitor, created on first call.
TFilesMonitor& FilesMonitor();
// Frees the process's monitor (its thread is stopped first); the next FilesMonitor() makes a new
// one. Runs by itself when the program ends or the library is unloaded.
void FreeFilesMonitor();

} // namespace tolvik
