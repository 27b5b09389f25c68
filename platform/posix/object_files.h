// How named kernel objects live on Linux: each object is a small file in a namespace directory
// on the shared-memory file system. Internal to the posix backend.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform::posix {

enum class TObjectKind { Mapping, Event, Marker, Lock };

struct TObjectPath {
  std::string Directory;
  std::string Full;
  bool Global = false;
};

// Root of the namespace directories.
const char* ObjectRoot();
// Names of the local namespace tried in /dev/shm, when the user has no private runtime folder:
// "solvanta-<uid>-<session>", then the same with ".1" to ".15" appended.
constexpr int LOCAL_NAMESPACE_SHM_NAMES = 16;

// Directory of the local namespace (per user and login session), made if need be; the same for
// every process of the user and login session that has the same XDG_RUNTIME_DIR (or none). The
// first of: $XDG_RUNTIME_DIR/solvanta-<session> when that directory is the user's and closed to
// others; /run/user/<uid>/solvanta-<session> likewise; the first of the /dev/shm names above that
// is the user's (or is made now); <home>/.solvanta-objects/<session>. False, with a reason, when
// none can be had. Found once per user and process.
bool LocalNamespaceDirectory(std::string& dir, std::string& error);
// The same; "" when there is none.
std::string LocalNamespaceDirectory();
std::string GlobalNamespaceDirectory();

// Makes a name safe as one file name: letters, digits and "_-{}" stay, a dot stays unless it
// leads, every other byte becomes "%XX". The mapping is one-to-one, so names never collide.
std::string EscapeObjectName(std::string_view name);

// Resolves a kernel-object name ("Global\..." or "Local\..." or plain) to its file and makes sure
// the namespace directory exists with the right owner and mode. Returns false with error set.
bool ResolveObjectPath(std::string_view name, TObjectKind kind, TObjectPath& path,
                       std::string& error);

// Identity of an object file, to tell a replaced file from ours.
struct TFileId {
  dev_t Device = 0;
  ino_t Inode = 0;
};

// Creates the file of size bytes, runs init on its zero-filled content and only then makes it
// visible under its name, so an opener never sees a half-made object. If the name exists
// already, opens that one instead (created = false). Returns the descriptor or -1.
int CreateObjectFile(const TObjectPath& path, std::size_t size,
                     const std::function<void(void*)>& init, bool& created, TFileId& id,
                     std::string& error, bool& notFound);
// Opens an existing object file; refuses files that are not ours or are open to others.
int OpenObjectFile(const TObjectPath& path, TFileId& id, std::string& error, bool& notFound);
// Size of an open object file, -1 on failure.
long long ObjectFileSize(int fd);
// Sets (F_RDLCK, F_WRLCK) or drops (F_UNLCK) an open-file-description lock on the whole file
// without waiting; false when another description holds a conflicting one. The kernel drops the
// lock with the last descriptor of its description, also when the holder is killed.
bool SetWholeFileLock(int fd, short type);
// Withdraws the name when it still refers to the object we hold.
void RemoveObjectFile(const TObjectPath& path, const TFileId& id);

// The ledger of what this process made or took over (see platform/ended_objects.h): an object
// noted here loses its name once no live process has it in its ledger.
void RecordObject(const TObjectPath& path, const TFileId& id);
// This process let go of one hold on the object (it closed it, withdrew the name or released
// the marker); the object leaves the ledger with the last.
void ForgetObject(const TObjectPath& path, const TFileId& id);

// Maps size bytes of fd shared and read-write; nullptr on failure. The view is guarded: any
// process of the user may shrink the file under it, and a touch past the new end, which would
// kill this process with SIGBUS, finds zero-filled private memory instead and marks the view
// damaged.
void* MapShared(int fd, std::size_t size, std::string& error);
// Unmaps a view made by MapShared.
void UnmapShared(void* view, std::size_t size);
// The flag that a touch of the view sets when it finds its file shrunk (the view then no longer
// reaches the file); null for a view that is not guarded. Valid until the view is unmapped; look
// it up once, not on hot paths.
const std::atomic<bool>* ViewDamageFlag(const void* view);

std::string ErrnoText(int code);

} // namespace platform::posix
