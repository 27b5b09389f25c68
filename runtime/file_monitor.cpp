/*
 * Detects file changes by polling: a background thread calls CheckAll, which has each managed file
 * take a fresh snapshot, compare it with the stored one and notify its subscribers. FLock guards
 * the list of files and is held while they are checked; FThreadLock guards only the thread object.
 * A wake-up ends the current polling loop, after which the thread either starts a new one or, when
 * terminated, returns. The thread must be gone before the files are freed.
 */
#include "runtime/file_monitor.h"

#include "platform/files.h"
#include "runtime/log.h"

#include <chrono>

namespace tolvik {

// With the default filter 0x58 (0x8 + 0x10 + 0x40) a change of attributes alone gives false. Two
// snapshots of a missing file are equal, since Snapshot leaves their other fields at zero.
bool FileRecChanged(const TFileRec& old, const TFileRec& now, std::uint32_t filter) {
  if (old.FExist != now.FExist) return true;
  if ((filter & FILE_NOTIFY_CHANGE_ATTRIBUTES) && old.FAttr != now.FAttr) return true;
  if ((filter & FILE_NOTIFY_CHANGE_SIZE) &&
      (old.FSizeLow != now.FSizeLow || old.FSizeHigh != now.FSizeHigh)) {
    return true;
  }
  if ((filter & FILE_NOTIFY_CHANGE_LAST_WRITE) && old.FTimeWr != now.FTimeWr) return true;
  if ((filter & FILE_NOTIFY_CHANGE_LAST_ACCESS) && old.FTimeAcc != now.FTimeAcc) return true;
  if ((filter & FILE_NOTIFY_CHANGE_CREATION) &&
      (old.FTimeCr != now.FTimeCr || old.FIdentity != now.FIdentity)) {
    return true;
  }
  return false;
}

// --- TManagedFile ----------------------------------------------------------------------------

TManagedFile::TManagedFile(TFilesMonitor* monitor, int shellClsid, std::string filename,
                           TNotifyEvent event)
    : FShellClsid(shellClsid), FFilename(std::move(filename)), FFilesMonitor(monitor) {
  // Must precede Snapshot, which builds the full name from this folder.
  if (FShellClsid != 0) FShellFolder = platform::ShellFolderPath(FShellClsid);
  FSuscriptors.Add(event);
  FOldRec = Snapshot();
}

TManagedFile::~TManagedFile() = default; // the subscriber list waits for its deliveries

std::string TManagedFile::Filename() const {
  return FShellClsid != 0 ? FShellFolder + FFilename : FFilename;
}

TFileRec TManagedFile::Snapshot() const {
  platform::TFileFacts facts = platform::FileFacts(Filename());
  TFileRec rec;
  // Set for a missing file too, so that its later appearance counts as a change.
  rec.FInitiated = true;
  if (!facts.Exists) return rec;
  rec.FExist = true;
  // A size of 5368709120 bytes (0x140000000) is stored as low 1073741824 and high 1.
  rec.FSizeLow = static_cast<std::uint32_t>(facts.Size & 0xFFFFFFFFu);
  rec.FSizeHigh = static_cast<std::uint32_t>(facts.Size >> 32);
  rec.FAttr = facts.Attributes;
  rec.FTimeWr = facts.WriteTime;
  rec.FTimeCr = facts.CreationTime;
  rec.FTimeAcc = facts.AccessTime;
  rec.FIdentity = facts.Identity;
  return rec;
}

void TManagedFile::Check() {
  TFileRec now = Snapshot();
  bool changed = FOldRec.FInitiated && FileRecChanged(FOldRec, now, FFilter.load());
  // FOldRec is replaced only after the notification; if that throws, the next check finds the same
  // difference again.
  if (changed) FSuscriptors.Notify(this, FFilesMonitor->Synchronized());
  if (changed || !FOldRec.FInitiated) FOldRec = now;
}

// --- TManagedThread --------------------------------------------------------------------------

TManagedThread::~TManagedThread() {
  TerminateAndWake();
  // Returns at once when the thread was already joined, as in the monitor's destructor.
  WaitFor();
}

void TManagedThread::TerminateAndWake() {
  auto scope = LogScope(this, "Terminate");
  // The flag goes up before the wake-up, so the woken thread finds it set and leaves both loops.
  Terminate();
  Wake();
}

void TManagedThread::Wake() {
  std::lock_guard lock(FWaitLock);
  // The stored flag keeps a wake-up that comes while the thread is still checking files; the next
  // Wait then returns immediately.
  FWaitEvent = true;
  FWaitSignal.notify_one();
}

bool TManagedThread::Wait(std::uint32_t ms) {
  std::unique_lock lock(FWaitLock);
  bool signalled =
      FWaitSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FWaitEvent; });
  FWaitEvent = false; // auto-reset
  return signalled;
}

void TManagedThread::Execute() {
  auto scope = LogThreadScope(this);
  while (!Terminated()) {
    // Clearing the flag here loses no request, because a full check follows directly.
    FOwner->FSessionChanged = false;
    while (!Terminated() && !FOwner->SessionChanged()) {
      // A failure ends this round only: the files after the failing one are checked in the next
      // round.
      try {
        FOwner->CheckAll(this);
      } catch (...) {
        LogException("FilesMonitor.ManagedThread");
      }
      // A time-out goes on to the next check, a wake-up leaves the inner loop.
      if (Wait(FOwner->PollingIntervalMs())) break;
    }
    LogMessage("FilesMonitor.ManagedThread: ExecuteImpersonated loop ended");
  }
}

// --- TFilesMonitor ---------------------------------------------------------------------------

TFilesMonitor::TFilesMonitor() = default;

TFilesMonitor::~TFilesMonitor() {
  LogMessage("FilesMonitor.ManagedThread: Terminating...");
  std::unique_ptr<TManagedThread> thread;
  {
    std::lock_guard lock(FThreadLock);
    // Taken out under the lock but waited for without it, so a subscriber that calls
    // SetSessionChanged during the last check is not blocked.
    thread = std::move(FManagedThread);
  }
  LogMessage("FilesMonitor.ManagedThread: Setting nil...");
  if (thread) {
    thread->TerminateAndWake();
    thread->WaitFor(); // its current check finishes first
  }
  thread.reset();
  FLock.Enter();
  FManagedFiles.clear();
  FLock.Leave();
}

TManagedFile* TFilesMonitor::FindManagedFile(int shellClsid, const std::string& filename) {
  TLockGuard lock(FLock, "file monitor lock");
  for (auto& file : FManagedFiles) {
    if (file->ShellClsid() == shellClsid && platform::SameFileName(file->RawFilename(), filename)) {
      return file.get();
    }
  }
  return nullptr;
}

TManagedFile* TFilesMonitor::AddManagedFile(int shellClsid, const std::string& filename,
                                            TNotifyEvent event) {
  TLockGuard lock(FLock, "file monitor lock");
  // FindManagedFile enters FLock again, which the re-entrant lock permits. Holding it from the
  // search to the insertion keeps two callers from adding the same file twice.
  if (TManagedFile* file = FindManagedFile(shellClsid, filename)) {
    file->Suscriptors().Add(event);
    return file;
  }
  FManagedFiles.push_back(std::make_unique<TManagedFile>(this, shellClsid, filename, event));
  return FManagedFiles.back().get();
}

void TFilesMonitor::Start() {
  std::lock_guard lock(FThreadLock);
  // A finished thread is replaced, and the assignment destroys the old object, which joins it.
  if (FManagedThread && !FManagedThread->Finished()) return;
  FManagedThread = std::make_unique<TManagedThread>(this);
  FManagedThread->Start();
}

void TFilesMonitor::SetPollingFrequency(int seconds) {
  // 15 becomes 15000 ms; zero and negative values become 1000 ms.
  SetPollingIntervalMs(seconds > 0 ? static_cast<std::uint32_t>(seconds) * 1000 : 1000);
}

void TFilesMonitor::SetPollingIntervalMs(std::uint32_t ms) {
  // At least 1 ms, so the polling loop cannot spin without a pause.
  FPollingMs = ms > 0 ? ms : 1;
}

void TFilesMonitor::SetSessionChanged() {
  FSessionChanged = true;
  std::lock_guard lock(FThreadLock);
  if (FManagedThread) FManagedThread->Wake();
}

void TFilesMonitor::CheckAll(const TMyThread* thread) {
  TLockGuard lock(FLock, "file monitor lock");
  for (auto& file : FManagedFiles) {
    // Termination takes effect between two files, not within a check.
    if (thread != nullptr && thread->Terminated()) break;
    file->Check();
  }
}

// --- the process's monitor -------------------------------------------------------------------

namespace {

struct TMonitorHolder {
  std::mutex Lock;
  std::unique_ptr<TFilesMonitor> Monitor;
};

TMonitorHolder& Holder() {
  // Never destroyed by the C runtime: a library frees the monitor from its unload code, which a
  // process that ends without unloading it runs after the static objects have gone.
  static auto* holder = new TMonitorHolder;
  return *holder;
}

} // namespace

// The reference is valid only until FreeFilesMonitor destroys the monitor.
TFilesMonitor& FilesMonitor() {
  TMonitorHolder& holder = Holder();
  std::lock_guard lock(holder.Lock);
  if (!holder.Monitor) holder.Monitor = std::make_unique<TFilesMonitor>();
  return *holder.Monitor;
}

void FreeFilesMonitor() {
  TMonitorHolder& holder = Holder();
  std::unique_ptr<TFilesMonitor> monitor;
  {
    std::lock_guard lock(holder.Lock);
    // The monitor is destroyed after the lock is released, since its destructor waits for a thread
    // whose subscribers may call FilesMonitor.
    monitor = std::move(holder.Monitor);
  }
  monitor.reset();
}

} // namespace tolvik
