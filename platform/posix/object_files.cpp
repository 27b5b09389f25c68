#include "platform/posix/object_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace platform::posix {

namespace {

// Longest escaped name we accept: a file name must stay below NAME_MAX with the kind suffix.
constexpr std::size_t MAX_ESCAPED_NAME = 240;

const char* KindSuffix(TObjectKind kind) {
  switch (kind) {
  case TObjectKind::Mapping:
    return ".map";
  case TObjectKind::Event:
    return ".evt";
  case TObjectKind::Marker:
    return ".alive";
  case TObjectKind::Lock:
    return ".lock";
  }
  return ".obj";
}

std::string SessionIdText() {
  // The audit login session: set at login and inherited by every process started from it,
  // whatever the environment says. Processes outside any login share one value.
  std::ifstream in("/proc/self/sessionid");
  std::string id;
  if (!(in >> id) || id.empty()) return "0";
  for (char c : id) {
    if (c < '0' || c > '9') return "0";
  }
  return id;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Makes sure the namespace directory exists and cannot be used against us: the local one must be
// ours and closed to everybody else, the global one must be sticky so nobody removes or replaces
// another user's objects.
bool EnsureDirectory(const std::string& dir, bool global, std::string& error) {
  const mode_t wanted = global ? (S_ISVTX | 0777) : 0700;
  if (::mkdir(dir.c_str(), wanted) == 0) {
    // The umask may have taken bits away.
    if (::chmod(dir.c_str(), wanted) != 0) {
      error = "chmod " + dir + ": " + ErrnoText(errno);
      return false;
    }
    return true;
  }
  if (errno != EEXIST) {
    error = "mkdir " + dir + ": " + ErrnoText(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    error = "lstat " + dir + ": " + ErrnoText(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = "namespace directory " + dir + " is not a directory";
    return false;
  }
  if (global) {
    if ((st.st_mode & S_ISVTX) == 0 || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
      error = "global namespace directory " + dir + " is not sticky or has a foreign owner";
      return false;
    }
  } else if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    error = "namespace directory " + dir + " is not private to this user";
    return false;
  }
  return true;
}

bool CheckObjectFile(int fd, TFileId& id, std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "fstat: " + ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    error = ErrnoText(EACCES);
    return false;
  }
  id.Device = st.st_dev;
  id.Inode = st.st_ino;
  return true;
}

std::string TempName(const std::string& dir) {
  static std::atomic<unsigned> counter{0};
  unsigned random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random) random = 0;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "/.tmp-%d-%u-%08x", static_cast<int>(::getpid()),
                counter.fetch_add(1), random);
  return dir + buffer;
}

} // namespace

const char* ObjectRoot() {
  return "/dev/shm";
}

namespace {

// A directory that only this user can write into: another user can neither make names in it nor
// have made the ones we look for.
bool IsPrivateDirectory(const std::string& dir, uid_t uid) {
  struct stat st {};
  return !dir.empty() && dir[0] == '/' && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == uid && (st.st_mode & 077) == 0;
}

std::string HomeOf(uid_t uid) {
  // From the user database, not $HOME: every process of the user must land on the same folder.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return {};
  return found->pw_dir;
}

bool ChooseLocalNamespace(uid_t uid, const std::string& session, std::string& dir,
                          std::string& error) {
  const std::string leaf = "solvanta-" + session;
  // 1. The runtime directory the login gave the user, when it is the user's and closed to others.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && IsPrivateDirectory(runtime, uid)) {
    dir = std::string(runtime) + "/" + leaf;
    return EnsureDirectory(dir, false, error);
  }
  // 2. The same place found without the environment (a process started with a cleared one).
  const std::string run = "/run/user/" + std::to_string(uid);
  if (IsPrivateDirectory(run, uid)) {
    dir = run + "/" + leaf;
    return EnsureDirectory(dir, false, error);
  }
  // 3. /dev/shm, where anybody may make names: the first of a fixed row of names that is ours or
  //    that we make. A name another user took first is passed over; one of ours cannot be taken
  //    from us (the sticky bit), so every process of the user walks the row to the same folder.
  const std::string shm =
      std::string(ObjectRoot()) + "/solvanta-" + std::to_string(uid) + "-" + session;
  std::string firstError;
  for (int i = 0; i < LOCAL_NAMESPACE_SHM_NAMES; ++i) {
    dir = i == 0 ? shm : shm + "." + std::to_string(i);
    std::string why;
    if (EnsureDirectory(dir, false, why)) return true;
    if (firstError.empty()) firstError = why;
  }
  // 4. Every one of them taken: a folder in the user's home, which nobody else can write.
  const std::string home = HomeOf(uid);
  if (!home.empty()) {
    const std::string base = home + "/.solvanta-objects";
    std::string why;
    if (EnsureDirectory(base, false, why)) {
      dir = base + "/" + session;
      return EnsureDirectory(dir, false, error);
    }
    firstError += "; " + why;
  }
  dir.clear();
  error = "no private folder for this user's objects: " + firstError;
  return false;
}

} // namespace

bool LocalNamespaceDirectory(std::string& dir, std::string& error) {
  // The user is asked each time: a process may change its identity after its first object. The
  // choice is made once per user (names are resolved on every packet).
  static const std::string& session = *new std::string(SessionIdText());
  static std::mutex lock;
  static std::map<uid_t, std::string>& chosen = *new std::map<uid_t, std::string>;
  const uid_t uid = ::geteuid();
  std::lock_guard<std::mutex> guard(lock);
  if (auto it = chosen.find(uid); it != chosen.end()) {
    dir = it->second;
    return true;
  }
  if (!ChooseLocalNamespace(uid, session, dir, error)) return false;
  chosen.emplace(uid, dir);
  return true;
}

std::string LocalNamespaceDirectory() {
  std::string dir;
  std::string error;
  return LocalNamespaceDirectory(dir, error) ? dir : std::string();
}

std::string GlobalNamespaceDirectory() {
  return std::string(ObjectRoot()) + "/solvanta-global";
}

std::string EscapeObjectName(std::string_view name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '{' || c == '}' || (c == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool ResolveObjectPath(std::string_view name, TObjectKind kind, TObjectPath& path,
                       std::string& error) {
  path = TObjectPath{};
  if (StartsWith(name, "Global\\")) {
    path.Global = true;
    name.remove_prefix(7);
  } else if (StartsWith(name, "Local\\")) {
    name.remove_prefix(6);
  }
  if (name.empty()) {
    error = "empty object name";
    return false;
  }
  const std::string escaped = EscapeObjectName(name);
  if (escaped.size() > MAX_ESCAPED_NAME) {
    error = "object name too long";
    return false;
  }
  if (path.Global) {
    path.Directory = GlobalNamespaceDirectory();
  } else if (!LocalNamespaceDirectory(path.Directory, error)) {
    return false;
  }
  // A directory found sound once is not checked again: names are resolved on every packet.
  static std::mutex checkedLock;
  // Never destroyed: objects are still opened by threads while a process ends.
  static std::set<std::string>& checked = *new std::set<std::string>;
  const std::string key = path.Directory + "|" + std::to_string(::geteuid());
  {
    std::lock_guard<std::mutex> guard(checkedLock);
    if (checked.count(key) == 0) {
      if (!EnsureDirectory(path.Directory, path.Global, error)) return false;
      checked.insert(key);
    }
  }
  path.Full = path.Directory + "/" + escaped + KindSuffix(kind);
  return true;
}

int CreateObjectFile(const TObjectPath& path, std::size_t size,
                     const std::function<void(void*)>& init, bool& created, TFileId& id,
                     std::string& error, bool& notFound) {
  created = false;
  notFound = false;
  // Fast path: the object exists already. Whoever creates an object answers for it as its
  // maker does, so that it keeps its name while either lives.
  int fd = OpenObjectFile(path, id, error, notFound);
  if (fd >= 0) RecordObject(path, id);
  if (fd >= 0 || !notFound) return fd;

  const std::string temp = TempName(path.Directory);
  fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "create " + temp + ": " + ErrnoText(errno);
    return -1;
  }
  bool ok = ::fchmod(fd, 0600) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (ok && init) {
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      ok = false;
    } else {
      init(view);
      ::munmap(view, size);
    }
  }
  if (!ok) {
    error = "initialise " + temp + ": " + ErrnoText(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return -1;
  }
  // link() publishes the finished object atomically and fails if somebody was quicker.
  const int linked = ::link(temp.c_str(), path.Full.c_str());
  const int linkErrno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) {
    if (!CheckObjectFile(fd, id, error)) {
      ::close(fd);
      return -1;
    }
    created = true;
    RecordObject(path, id);
    return fd;
  }
  ::close(fd);
  if (linkErrno != EEXIST) {
    error = "link " + path.Full + ": " + ErrnoText(linkErrno);
    return -1;
  }
  fd = OpenObjectFile(path, id, error, notFound);
  if (fd >= 0) RecordObject(path, id);
  return fd;
}

int OpenObjectFile(const TObjectPath& path, TFileId& id, std::string& error, bool& notFound) {
  notFound = false;
  int fd = ::open(path.Full.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    notFound = errno == ENOENT;
    error = ErrnoText(errno);
    return -1;
  }
  if (!CheckObjectFile(fd, id, error)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

long long ObjectFileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

bool SetWholeFileLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

void RemoveObjectFile(const TObjectPath& path, const TFileId& id) {
  if (path.Full.empty()) return;
  ForgetObject(path, id);
  struct stat st {};
  if (::lstat(path.Full.c_str(), &st) != 0) return;
  if (st.st_dev == id.Device && st.st_ino == id.Inode) ::unlink(path.Full.c_str());
}

namespace {

// The views of object files, for the SIGBUS handler, which may only read them with plain atomic
// loads. A slot is free while its start is 0.
struct TGuardedView {
  std::atomic<std::uintptr_t> Start{0};
  std::atomic<std::uintptr_t> End{0};
  std::atomic<bool> Damaged{false};
};
constexpr std::size_t MAX_GUARDED_VIEWS = 4096;
TGuardedView GGuardedViews[MAX_GUARDED_VIEWS];
std::mutex GGuardedViewsLock; // for registering and removing, never taken by the handler
struct sigaction GPreviousBusAction {};
std::uintptr_t GPageSize = 4096;

void OnBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (TGuardedView& view : GGuardedViews) {
    const std::uintptr_t start = view.Start.load(std::memory_order_acquire);
    if (start == 0 || address < start || address >= view.End.load(std::memory_order_acquire))
      continue;
    // The file under one of our views was shrunk. Everything from the touched page to the end of
    // the view becomes private zero-filled memory, and the touch is made again on it.
    const std::uintptr_t from = address & ~(GPageSize - 1);
    const std::uintptr_t end = view.End.load(std::memory_order_acquire);
    void* replaced = ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (replaced != MAP_FAILED) {
      view.Damaged.store(true, std::memory_order_release);
      return;
    }
    break;
  }
  // Not ours: whatever handled SIGBUS before us, or the default (the touch is made again and
  // ends the process as it would have without us).
  if ((GPreviousBusAction.sa_flags & SA_SIGINFO) != 0 &&
      GPreviousBusAction.sa_sigaction != nullptr) {
    GPreviousBusAction.sa_sigaction(signal, info, context);
    return;
  }
  if (GPreviousBusAction.sa_handler != SIG_DFL && GPreviousBusAction.sa_handler != SIG_IGN) {
    GPreviousBusAction.sa_handler(signal);
    return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
}

void InstallBusHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    GPageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &GPreviousBusAction);
  });
}

void GuardView(void* view, std::size_t size) {
  InstallBusHandler();
  std::lock_guard<std::mutex> guard(GGuardedViewsLock);
  for (TGuardedView& slot : GGuardedViews) {
    if (slot.Start.load() != 0) continue;
    slot.Damaged.store(false);
    slot.End.store(reinterpret_cast<std::uintptr_t>(view) + size);
    slot.Start.store(reinterpret_cast<std::uintptr_t>(view), std::memory_order_release);
    return;
  }
  // More views than slots: this one goes unguarded, as every view did before.
}

TGuardedView* FindGuard(const void* view) {
  const auto start = reinterpret_cast<std::uintptr_t>(view);
  for (TGuardedView& slot : GGuardedViews)
    if (slot.Start.load(std::memory_order_acquire) == start) return &slot;
  return nullptr;
}

} // namespace

void* MapShared(int fd, std::size_t size, std::string& error) {
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    error = ErrnoText(errno);
    return nullptr;
  }
  GuardView(view, size);
  return view;
}

void UnmapShared(void* view, std::size_t size) {
  if (view == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(GGuardedViewsLock);
    if (TGuardedView* slot = FindGuard(view)) slot->Start.store(0, std::memory_order_release);
  }
  ::munmap(view, size);
}

const std::atomic<bool>* ViewDamageFlag(const void* view) {
  std::lock_guard<std::mutex> guard(GGuardedViewsLock);
  const TGuardedView* slot = FindGuard(view);
  return slot != nullptr ? &slot->Damaged : nullptr;
}

std::string ErrnoText(int code) {
  char buffer[256];
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (" + std::to_string(code) + ")";
}

} // namespace platform::posix
