#include "platform/ended_objects.h"

#include "platform/posix/object_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The ledgers live in "<namespace>/.owners", one directory per process, named "<pid>-<random>".
// A process keeps an exclusive flock on its ledger for its whole life; the kernel drops it when
// the process ends, however it ends, so a ledger that can be locked belongs to an ended process.
// An entry is a symbolic link named "<device>-<inode>" (hexadecimal) of an object whose target is
// the object's file name: the entry neither holds the object's memory nor can be confused with a
// later object of the same name, and a process notes every object it made or took over by Create.
// A name is removed when no live process has it in its ledger any more, so an object that two
// processes created together stays while either lives, as it would on Windows.

namespace platform::posix {

namespace {

constexpr const char* LEDGERS = "/.owners";
// A ledger is made under this prefix and renamed once locked, so that nobody takes a ledger
// being set up for an ended one. One left by a process killed in between is an ended one once
// it is older than the grace.
constexpr const char* NEW_LEDGER_PREFIX = ".new-";
constexpr std::time_t NEW_LEDGER_GRACE_SECONDS = 60;

struct TLedger {
  pid_t Pid = 0;
  int Fd = -1;
  std::string Path;
  // How many times this process holds each entry's object: the entry goes with the last.
  std::map<std::string, int> Holds;
};

std::mutex& LedgerLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
// The ledger of each namespace directory this process made objects in. Never destroyed: threads
// still make and remove objects while a process ends.
std::map<std::string, TLedger>& Ledgers() {
  static auto* ledgers = new std::map<std::string, TLedger>;
  return *ledgers;
}

std::string EntryName(const TFileId& id) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%" PRIxMAX "-%" PRIxMAX, static_cast<uintmax_t>(id.Device),
                static_cast<uintmax_t>(id.Inode));
  return buffer;
}

bool ParseEntryName(const char* name, TFileId& id) {
  uintmax_t device = 0;
  uintmax_t inode = 0;
  int used = 0;
  if (std::sscanf(name, "%" SCNxMAX "-%" SCNxMAX "%n", &device, &inode, &used) != 2 ||
      name[used] != '\0')
    return false;
  id.Device = static_cast<dev_t>(device);
  id.Inode = static_cast<ino_t>(inode);
  return true;
}

std::string BaseName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Opens a ledger directory and takes its lock without waiting; -1 when somebody holds it (or it
// is gone).
int LockLedger(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes the object file at path if it is still the one the entry names. A marker goes only
// when nobody holds it, by the same steps as its last holder's release.
bool RemoveIfSame(const std::string& path, const TFileId& id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_dev != id.Device || st.st_ino != id.Inode)
    return false;
  if (!EndsWith(path, ".alive")) return ::unlink(path.c_str()) == 0;
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat held {};
  struct stat named {};
  if (SetWholeFileLock(fd, F_WRLCK) && ::fstat(fd, &held) == 0 &&
      ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
      held.st_dev == named.st_dev)
    removed = ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

// Empties the ledger of an ended process (which the caller holds locked) and removes it. Names
// that a live process has in its ledger too stay.
std::size_t EmptyEndedLedger(const std::string& directory, const std::string& ledger,
                             const std::set<std::string>& kept) {
  std::size_t removed = 0;
  for (const std::string& entry : ListDirectory(ledger)) {
    const std::string entryPath = ledger + "/" + entry;
    TFileId id;
    char target[256];
    const ssize_t length = ::readlink(entryPath.c_str(), target, sizeof target - 1);
    if (length > 0 && ParseEntryName(entry.c_str(), id) && kept.count(entry) == 0) {
      const std::string name(target, static_cast<std::size_t>(length));
      // Only a plain file name of the namespace: never a path, a temporary or a ledger.
      if (name.find('/') == std::string::npos && name[0] != '.' &&
          RemoveIfSame(directory + "/" + name, id))
        ++removed;
    }
    ::unlink(entryPath.c_str());
  }
  ::rmdir(ledger.c_str());
  return removed;
}

std::size_t SweepDirectory(const std::string& directory) {
  const std::string ledgers = directory + LEDGERS;
  struct TEnded {
    std::string Path;
    int Fd;
  };
  std::vector<TEnded> ended;
  std::vector<std::string> live;
  const std::time_t now = std::time(nullptr);
  for (const std::string& name : ListDirectory(ledgers)) {
    const std::string path = ledgers + "/" + name;
    if (name.rfind(NEW_LEDGER_PREFIX, 0) == 0) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || now - st.st_mtime < NEW_LEDGER_GRACE_SECONDS) {
        live.push_back(path);
        continue;
      }
    }
    const int fd = LockLedger(path);
    if (fd >= 0)
      ended.push_back({path, fd});
    else
      live.push_back(path);
  }
  if (ended.empty()) return 0;
  // What a live process made or took over stays, even if an ended one made it first.
  std::set<std::string> kept;
  for (const std::string& path : live)
    for (std::string& entry : ListDirectory(path))
      kept.insert(std::move(entry));
  std::size_t removed = 0;
  for (const TEnded& ledger : ended) {
    removed += EmptyEndedLedger(directory, ledger.Path, kept);
    ::close(ledger.Fd);
  }
  return removed;
}

// Makes this process's ledger in directory, locked. Caller holds LedgerLock().
bool MakeLedger(const std::string& directory, TLedger& ledger) {
  const std::string ledgers = directory + LEDGERS;
  if (::mkdir(ledgers.c_str(), 0700) != 0 && errno != EEXIST) return false;
  unsigned random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random) random = 0;
  char name[64];
  std::snprintf(name, sizeof name, "%d-%08x", static_cast<int>(::getpid()), random);
  const std::string fresh = ledgers + "/" + NEW_LEDGER_PREFIX + name;
  const std::string path = ledgers + "/" + name;
  if (::mkdir(fresh.c_str(), 0700) != 0) return false;
  const int fd = LockLedger(fresh);
  if (fd < 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
    if (fd >= 0) ::close(fd);
    ::rmdir(fresh.c_str());
    return false;
  }
  ledger.Pid = ::getpid();
  ledger.Fd = fd;
  ledger.Path = path;
  return true;
}

// This process's ledger of directory, made (after removing what ended processes left there) on
// first use; nullptr if it cannot be made. A child made by fork gets a ledger of its own.
TLedger* LedgerOf(const std::string& directory, bool& made) {
  made = false;
  TLedger& ledger = Ledgers()[directory];
  if (ledger.Fd >= 0 && ledger.Pid == ::getpid()) return &ledger;
  if (ledger.Fd >= 0) {
    // Inherited from the parent: closing our copy leaves the parent's lock in place.
    ::close(ledger.Fd);
    ledger = TLedger{};
  }
  if (!MakeLedger(directory, ledger)) return nullptr;
  made = true;
  return &ledger;
}

} // namespace

void RecordObject(const TObjectPath& path, const TFileId& id) {
  // The global namespace is shared by all users; its objects are not swept.
  if (path.Global || path.Full.empty()) return;
  bool made = false;
  {
    std::lock_guard guard(LedgerLock());
    TLedger* ledger = LedgerOf(path.Directory, made);
    if (ledger == nullptr) return;
    const std::string name = EntryName(id);
    if (++ledger->Holds[name] == 1)
      (void)::symlink(BaseName(path.Full).c_str(), (ledger->Path + "/" + name).c_str());
  }
  if (made) SweepDirectory(path.Directory);
}

void ForgetObject(const TObjectPath& path, const TFileId& id) {
  if (path.Global || path.Full.empty()) return;
  std::lock_guard guard(LedgerLock());
  auto found = Ledgers().find(path.Directory);
  if (found == Ledgers().end() || found->second.Fd < 0 || found->second.Pid != ::getpid()) return;
  TLedger& ledger = found->second;
  auto held = ledger.Holds.find(EntryName(id));
  if (held == ledger.Holds.end() || --held->second > 0) return;
  ::unlink((ledger.Path + "/" + held->first).c_str());
  ledger.Holds.erase(held);
  if (ledger.Holds.empty()) {
    // Holding nothing, the process needs no ledger: a process that closed what it made leaves
    // nothing behind when it ends. The next object makes a new one.
    ::rmdir(ledger.Path.c_str());
    ::close(ledger.Fd);
    Ledgers().erase(found);
  }
}

} // namespace platform::posix

namespace platform {

std::size_t RemoveObjectsOfEndedProcesses() {
  return posix::SweepDirectory(posix::LocalNamespaceDirectory());
}

} // namespace platform
