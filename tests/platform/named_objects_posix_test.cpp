// Named kernel objects of the posix backend: names, mappings, events, markers, the process lock,
// and the rule that objects of one user are closed to another. Cross-process cases fork real
// children.
#include "platform/alive_marker.h"
#include "platform/ended_objects.h"
#include "platform/guid.h"
#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/posix/object_files.h"
#include "platform/process_lock.h"
#include "platform/system_info.h"
#include "test_names.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;
using platformtest::UniqueName;

namespace {

// Runs body in a forked child; the child's exit code is body's result.
pid_t Fork(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  return pid;
}

// Waits for a child at most timeoutMs; kills it when it overstays. Returns its exit code, or -1.
int Join(pid_t pid, int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A pipe the child uses to say "ready".
struct TReadyPipe {
  int Fd[2]{-1, -1};
  TReadyPipe() { EXPECT_EQ(::pipe(Fd), 0); }
  ~TReadyPipe() {
    ::close(Fd[0]);
    ::close(Fd[1]);
  }
  void Signal() { (void)!::write(Fd[1], "r", 1); }
  bool Wait(int timeoutMs = 5000) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(Fd[0], &set);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (::select(Fd[0] + 1, &set, nullptr, nullptr, &tv) != 1) return false;
    char c;
    return ::read(Fd[0], &c, 1) == 1;
  }
};

// A child that holds the marker `name` until it is killed; returns once it holds it (-1 if not).
pid_t ForkMarkerHolder(const std::string& name, TReadyPipe& ready) {
  pid_t child = Fork([&] {
    TAliveMarker marker;
    if (!marker.Hold(name)) return 1;
    ready.Signal();
    ::pause();
    return 0;
  });
  if (ready.Wait()) return child;
  KillAndReap(child);
  return -1;
}

} // namespace

TEST(ObjectNames, EscapingKeepsSafeCharactersAndIsOneToOne) {
  struct TCase {
    const char* Name;
    const char* Escaped;
  };
  const TCase cases[] = {
      {"Pylox_RPCServer_12", "Pylox_RPCServer_12"},
      {"{0A1B2C3D-0000-4000-8000-00000000000F}S", "{0A1B2C3D-0000-4000-8000-00000000000F}S"},
      {"a.b", "a.b"},
      {".hidden", "%2Ehidden"},
      {"..", "%2E."},
      {"a/b", "a%2Fb"},
      {"a\\b", "a%5Cb"},
      {"100%", "100%25"},
      {"a%2Fb", "a%252Fb"},
      {"sp ace", "sp%20ace"},
      {"\xC3\xA9", "%C3%A9"},
  };
  std::set<std::string> seen;
  for (const TCase& c : cases) {
    EXPECT_EQ(posix::EscapeObjectName(c.Name), c.Escaped) << c.Name;
    EXPECT_TRUE(seen.insert(posix::EscapeObjectName(c.Name)).second) << c.Name;
  }
  // Two names that differ only where one has an escape sequence literally stay apart.
  EXPECT_NE(posix::EscapeObjectName("a/b"), posix::EscapeObjectName("a%2Fb"));
}

TEST(ObjectNames, PrefixesChooseTheNamespace) {
  struct TCase {
    const char* Name;
    bool Global;
    const char* File;
  };
  const TCase cases[] = {
      {"x", false, "x.map"},
      {"Local\\x", false, "x.map"},
      {"Global\\x", true, "x.map"},
      {"Global\\Global\\x", true, "Global%5Cx.map"},
      {"global\\x", false, "global%5Cx.map"},
  };
  for (const TCase& c : cases) {
    posix::TObjectPath path;
    std::string error;
    ASSERT_TRUE(posix::ResolveObjectPath(c.Name, posix::TObjectKind::Mapping, path, error))
        << error;
    EXPECT_EQ(path.Global, c.Global) << c.Name;
    EXPECT_EQ(path.Directory,
              c.Global ? posix::GlobalNamespaceDirectory() : posix::LocalNamespaceDirectory());
    EXPECT_EQ(path.Full, path.Directory + "/" + c.File) << c.Name;
  }
  // Kinds of one name are different objects.
  posix::TObjectPath a, b;
  std::string error;
  ASSERT_TRUE(posix::ResolveObjectPath("n", posix::TObjectKind::Event, a, error));
  ASSERT_TRUE(posix::ResolveObjectPath("n", posix::TObjectKind::Marker, b, error));
  EXPECT_NE(a.Full, b.Full);
  EXPECT_FALSE(posix::ResolveObjectPath("", posix::TObjectKind::Event, a, error));
  EXPECT_FALSE(
      posix::ResolveObjectPath(std::string(300, 'x'), posix::TObjectKind::Event, a, error));
}

TEST(NamedMapping, CreateZeroFillsAndOpenSharesTheBytes) {
  const std::string name = UniqueName("map");
  TNamedMapping missing;
  EXPECT_FALSE(missing.Open(name, 4096));
  EXPECT_TRUE(missing.NotFound());

  TNamedMapping creator;
  bool existed = true;
  ASSERT_TRUE(creator.Create(name, 100000, &existed)) << creator.ErrorText();
  EXPECT_FALSE(existed);
  auto* bytes = static_cast<unsigned char*>(creator.Data());
  for (std::size_t i = 0; i < 100000; ++i)
    ASSERT_EQ(bytes[i], 0) << i;
  std::memcpy(bytes + 99990, "0123456789", 10);

  // Another process sees the bytes and writes back.
  pid_t child = Fork([&] {
    TNamedMapping opener;
    if (!opener.Open(name, 100000)) return 1;
    auto* view = static_cast<char*>(opener.Data());
    if (std::memcmp(view + 99990, "0123456789", 10) != 0) return 2;
    view[0] = 'X';
    return 0;
  });
  ASSERT_EQ(Join(child), 0);
  EXPECT_EQ(bytes[0], 'X');

  TNamedMapping again;
  ASSERT_TRUE(again.Create(name, 100000, &existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(static_cast<char*>(again.Data())[0], 'X');

  TNamedMapping tooLarge;
  EXPECT_FALSE(tooLarge.Open(name, 200000));
  EXPECT_FALSE(tooLarge.NotFound());

  creator.Close(true);
  TNamedMapping gone;
  EXPECT_FALSE(gone.Open(name, 4096));
  EXPECT_TRUE(gone.NotFound());
  // The holder of the withdrawn object keeps its bytes.
  EXPECT_EQ(static_cast<char*>(again.Data())[0], 'X');
}

TEST(NamedMapping, CreateReplacesAnObjectOfAnotherSize) {
  const std::string name = UniqueName("resize");
  TNamedMapping small;
  ASSERT_TRUE(small.Create(name, 4096));
  static_cast<char*>(small.Data())[0] = 'S';
  TNamedMapping large;
  bool existed = true;
  ASSERT_TRUE(large.Create(name, 8192, &existed));
  EXPECT_FALSE(existed);
  EXPECT_EQ(static_cast<char*>(large.Data())[0], 0);
  large.Close(true);
}

// The kind of an event is what it was when we opened it: a process that flips the flag in the
// file and leaves the event set does not turn our auto-reset waits into waits that never sleep.
TEST(NamedEvent, KindFlippedInTheFileIsIgnored) {
  const std::string name = UniqueName("flipped");
  TNamedEvent event;
  ASSERT_TRUE(event.Create(name, false, false));
  posix::TObjectPath path;
  std::string error;
  ASSERT_TRUE(posix::ResolveObjectPath(name, posix::TObjectKind::Event, path, error)) << error;
  const int fd = ::open(path.Full.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::uint32_t manual = 1;
  ASSERT_EQ(::pwrite(fd, &manual, 4, 8), 4); // the flags word
  ::close(fd);
  ASSERT_TRUE(event.Set());
  EXPECT_EQ(event.Wait(1000), TWaitResult::Signalled);
  EXPECT_EQ(event.Wait(20), TWaitResult::Timeout); // consumed, as an auto-reset event is
  event.Close(true);
}

TEST(NamedEvent, TimedWaitLastsAboutItsBound) {
  TNamedEvent event;
  ASSERT_TRUE(event.Create(UniqueName("timed"), false, false));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event.Wait(120), TWaitResult::Timeout);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 119ms);
  EXPECT_LT(elapsed, 5000ms);
  event.Close(true);
}

TEST(NamedEvent, SetInOneProcessWakesAWaitInAnother) {
  const std::string ping = UniqueName("ping");
  const std::string pong = UniqueName("pong");
  TNamedEvent a, b;
  ASSERT_TRUE(a.Create(ping, false, false));
  ASSERT_TRUE(b.Create(pong, false, false));
  pid_t child = Fork([&] {
    TNamedEvent pingEvent, pongEvent;
    if (!pingEvent.Open(ping) || !pongEvent.Open(pong)) return 1;
    for (int i = 0; i < 200; ++i) {
      if (pingEvent.Wait(5000) != TWaitResult::Signalled) return 2;
      pongEvent.Set();
    }
    return 0;
  });
  for (int i = 0; i < 200; ++i) {
    a.Set();
    ASSERT_EQ(b.Wait(5000), TWaitResult::Signalled) << i;
  }
  EXPECT_EQ(Join(child), 0);
  a.Close(true);
  b.Close(true);
}

TEST(AliveMarker, HolderKilledWithSigkillIsNotAlive) {
  const std::string name = UniqueName("killed");
  TReadyPipe ready;
  pid_t child = ForkMarkerHolder(name, ready);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(TAliveMarker::Exists(name));
  // A second holder in this process sees the first.
  {
    TAliveMarker mine;
    bool already = false;
    ASSERT_TRUE(mine.Hold(name, &already));
    EXPECT_TRUE(already);
  }
  KillAndReap(child);
  EXPECT_FALSE(TAliveMarker::Exists(name));
  // The name is free for a new holder, who is alone.
  TAliveMarker next;
  bool already = true;
  ASSERT_TRUE(next.Hold(name, &already));
  EXPECT_FALSE(already);
  // A held marker is not withdrawn; the file a dead holder left is.
  EXPECT_FALSE(TAliveMarker::Withdraw(name));
  EXPECT_TRUE(TAliveMarker::Exists(name));
  const std::string orphan = UniqueName("orphan");
  pid_t holder = ForkMarkerHolder(orphan, ready);
  ASSERT_GT(holder, 0);
  KillAndReap(holder);
  EXPECT_TRUE(TAliveMarker::Withdraw(orphan));
  EXPECT_FALSE(TAliveMarker::Withdraw(orphan)); // nothing left to withdraw
}

TEST(AliveMarker, ProbeFollowsHoldersThatComeAndGo) {
  const std::string name = UniqueName("probe");
  TAliveProbe probe(name);
  EXPECT_FALSE(probe.Exists());
  for (int round = 0; round < 2; ++round) {
    TReadyPipe ready;
    pid_t child = ForkMarkerHolder(name, ready);
    ASSERT_GT(child, 0) << round;
    EXPECT_TRUE(probe.Exists()) << round;
    EXPECT_TRUE(probe.Exists()) << round; // asked again on the kept file
    KillAndReap(child);
    EXPECT_FALSE(probe.Exists()) << round;
  }
  // A holder in this process, released cleanly: the name is withdrawn and the probe sees it.
  TAliveMarker mine;
  ASSERT_TRUE(mine.Hold(name));
  EXPECT_TRUE(probe.Exists());
  mine.Release();
  EXPECT_FALSE(probe.Exists());
}

TEST(ProcessLock, ExcludesOtherProcessesAndSurvivesADeadOwner) {
  const std::string name = UniqueName("lock");
  TProcessLock lock;
  ASSERT_TRUE(lock.Open(name)) << lock.ErrorText();

  TReadyPipe ready;
  pid_t child = Fork([&] {
    TProcessLock mine;
    if (!mine.Open(name)) return 1;
    if (mine.Acquire(5000) != TLockResult::Acquired) return 2;
    ready.Signal();
    ::pause(); // dies holding the lock
    return 0;
  });
  ASSERT_TRUE(ready.Wait());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lock.Acquire(100), TLockResult::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 99ms);
  KillAndReap(child);
  EXPECT_EQ(lock.Acquire(5000), TLockResult::AcquiredOwnerDied);
  lock.Release();
  EXPECT_EQ(lock.Acquire(100), TLockResult::Acquired);

  // Held here, a child times out; released, it gets it.
  pid_t waiter = Fork([&] {
    TProcessLock mine;
    if (!mine.Open(name)) return 1;
    if (mine.Acquire(50) != TLockResult::Timeout) return 2;
    if (mine.Acquire(5000) != TLockResult::Acquired) return 3;
    mine.Release();
    return 0;
  });
  std::this_thread::sleep_for(200ms);
  lock.Release();
  EXPECT_EQ(Join(waiter), 0);
  lock.Close(true);
}

// Any process of the user can write the lock file. What it writes there must neither reach our
// memory nor lift the exclusion: at worst the next holder is told that the owner died.
TEST(ProcessLock, GarbageInTheLockFileKeepsTheExclusion) {
  const std::string name = UniqueName("scribbled");
  TProcessLock lock;
  ASSERT_TRUE(lock.Open(name)) << lock.ErrorText();
  posix::TObjectPath path;
  std::string error;
  ASSERT_TRUE(posix::ResolveObjectPath(name, posix::TObjectKind::Lock, path, error)) << error;
  // Everything after the four-byte tag that tells a lock file from other files.
  auto scribble = [&](unsigned char byte) {
    const int fd = ::open(path.Full.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::vector<unsigned char> junk(252, byte);
    EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), 4), 252);
    ::close(fd);
  };

  for (unsigned char byte : {0xA5, 0xFF, 0x01}) {
    SCOPED_TRACE(static_cast<int>(byte));
    const TLockResult first = lock.Acquire(1000);
    EXPECT_TRUE(first == TLockResult::Acquired || first == TLockResult::AcquiredOwnerDied);
    scribble(byte); // while held
    pid_t other = Fork([&] {
      TProcessLock mine;
      if (!mine.Open(name)) return 1;
      return mine.Acquire(50) == TLockResult::Timeout ? 0 : 2;
    });
    EXPECT_EQ(Join(other), 0);
    lock.Release();
    scribble(byte); // while free
    pid_t next = Fork([&] {
      TProcessLock mine;
      if (!mine.Open(name)) return 1;
      const TLockResult got = mine.Acquire(1000);
      if (got != TLockResult::Acquired && got != TLockResult::AcquiredOwnerDied) return 2;
      mine.Release();
      return 0;
    });
    EXPECT_EQ(Join(next), 0);
  }
  lock.Close(true);
}

// Any process of the user can shrink an object file under our view. Touching the part that was
// cut off must not end this process with SIGBUS: it finds zeros, and the view says it is damaged.
TEST(ObjectFiles, FileCutShortUnderTheViewDoesNotKill) {
  struct TCase {
    const char* Name;
    posix::TObjectKind Kind;
    std::function<void(const std::string&)> Exercise;
  };
  const TCase cases[] = {
      {"mapping", posix::TObjectKind::Mapping,
       [](const std::string&) {}}, // exercised below, where the view is at hand
      {"event", posix::TObjectKind::Event,
       [](const std::string& name) {
         TNamedEvent event;
         ASSERT_TRUE(event.Create(name, false, false));
         posix::TObjectPath path;
         std::string error;
         ASSERT_TRUE(posix::ResolveObjectPath(name, posix::TObjectKind::Event, path, error));
         ASSERT_EQ(::truncate(path.Full.c_str(), 0), 0);
         EXPECT_TRUE(event.Set());
         EXPECT_NE(event.Wait(20), TWaitResult::Failed);
         event.Close(true);
       }},
      {"lock", posix::TObjectKind::Lock,
       [](const std::string& name) {
         TProcessLock lock;
         ASSERT_TRUE(lock.Open(name));
         posix::TObjectPath path;
         std::string error;
         ASSERT_TRUE(posix::ResolveObjectPath(name, posix::TObjectKind::Lock, path, error));
         ASSERT_EQ(::truncate(path.Full.c_str(), 0), 0);
         EXPECT_NE(lock.Acquire(100), TLockResult::Failed);
         lock.Release();
         lock.Close(true);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Exercise(UniqueName(std::string("cut_") + c.Name));
  }

  const std::string name = UniqueName("cut_view");
  constexpr std::size_t size = 16 * 4096;
  TNamedMapping mapping;
  ASSERT_TRUE(mapping.Create(name, size));
  auto* bytes = static_cast<volatile unsigned char*>(mapping.Data());
  bytes[0] = 1;
  bytes[size - 1] = 2;
  EXPECT_FALSE(mapping.Damaged());
  posix::TObjectPath path;
  std::string error;
  ASSERT_TRUE(posix::ResolveObjectPath(name, posix::TObjectKind::Mapping, path, error)) << error;
  ASSERT_EQ(::truncate(path.Full.c_str(), 4096), 0);
  EXPECT_EQ(bytes[size - 1], 0); // past the new end: zeros, not SIGBUS
  bytes[size - 1] = 3;
  EXPECT_EQ(bytes[size - 1], 3);
  EXPECT_EQ(bytes[0], 1); // the part that is left is still the file's
  EXPECT_TRUE(mapping.Damaged());
  mapping.Close(true);
}

// What a process leaves named when it is killed goes once it has ended, unless a live process
// made or took over the same object.
TEST(EndedObjects, NamesOfAKilledProcessGoUnlessALiveOneHasThem) {
  auto named = [](const std::string& name, posix::TObjectKind kind) {
    posix::TObjectPath path;
    std::string error;
    EXPECT_TRUE(posix::ResolveObjectPath(name, kind, path, error)) << error;
    return ::access(path.Full.c_str(), F_OK) == 0;
  };
  const std::string own = UniqueName("ended_own");           // made by the child alone
  const std::string shared = UniqueName("ended_shared");     // made here, taken over there
  const std::string takenOver = UniqueName("ended_taken");   // made there, taken over here
  const std::string heldMarker = UniqueName("ended_marker"); // held on both sides
  TNamedMapping sharedMapping;
  ASSERT_TRUE(sharedMapping.Create(shared, 4096));
  TAliveMarker marker;
  ASSERT_TRUE(marker.Hold(heldMarker));

  TReadyPipe ready;
  pid_t child = Fork([&] {
    TNamedMapping mapping, sharedToo, taken;
    TNamedEvent event;
    TProcessLock lock;
    TAliveMarker ownMarker, heldToo;
    if (!mapping.Create(own, 4096) || !event.Create(own, false, false) || !lock.Open(own) ||
        !ownMarker.Hold(own) || !heldToo.Hold(heldMarker) || !sharedToo.Create(shared, 4096) ||
        !taken.Create(takenOver, 4096))
      return 1;
    ready.Signal();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(ready.Wait());
  TNamedMapping takenHere;
  bool existed = false;
  ASSERT_TRUE(takenHere.Create(takenOver, 4096, &existed));
  EXPECT_TRUE(existed);

  struct TObject {
    const std::string& Name;
    posix::TObjectKind Kind;
    bool StaysAfterTheKill;
  };
  const TObject objects[] = {
      {own, posix::TObjectKind::Mapping, false},
      {own, posix::TObjectKind::Event, false},
      {own, posix::TObjectKind::Lock, false},
      {own, posix::TObjectKind::Marker, false},
      {shared, posix::TObjectKind::Mapping, true},
      {takenOver, posix::TObjectKind::Mapping, true},
      {heldMarker, posix::TObjectKind::Marker, true},
  };
  // A live process keeps everything.
  RemoveObjectsOfEndedProcesses();
  for (const TObject& o : objects)
    EXPECT_TRUE(named(o.Name, o.Kind)) << o.Name << " kind " << static_cast<int>(o.Kind);

  KillAndReap(child);
  // Another test process sweeping at the same moment may hold the ended ledger (and then empties
  // it itself): sweep again until the ended process's own objects are gone, for a bounded time.
  const auto sweptBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    RemoveObjectsOfEndedProcesses();
    bool ownGone = true;
    for (const TObject& o : objects)
      if (!o.StaysAfterTheKill && named(o.Name, o.Kind)) ownGone = false;
    if (ownGone || std::chrono::steady_clock::now() > sweptBy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const TObject& o : objects)
    EXPECT_EQ(named(o.Name, o.Kind), o.StaysAfterTheKill)
        << o.Name << " kind " << static_cast<int>(o.Kind);
  EXPECT_TRUE(TAliveMarker::Exists(heldMarker));

  // What this process closes and removes itself leaves nothing to sweep.
  sharedMapping.Close(true);
  takenHere.Close(true);
  marker.Release();
  EXPECT_FALSE(named(shared, posix::TObjectKind::Mapping));
  EXPECT_FALSE(named(takenOver, posix::TObjectKind::Mapping));
  EXPECT_FALSE(named(heldMarker, posix::TObjectKind::Marker));
}

// Objects of one user must be closed to every other user, in both namespaces.
TEST(Access, AnotherUserCannotOpenOurObjects) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a child as another user (uid 65534); skipped as uid "
                 << ::geteuid();
  }
  for (const std::string prefix : {"", "Global\\"}) {
    SCOPED_TRACE(prefix.empty() ? "local" : "global");
    const std::string name = prefix + UniqueName("private");
    TNamedMapping mapping;
    TNamedEvent event;
    TAliveMarker marker;
    TProcessLock lock;
    ASSERT_TRUE(mapping.Create(name, 4096));
    ASSERT_TRUE(event.Create(name, false, false));
    ASSERT_TRUE(marker.Hold(name));
    ASSERT_TRUE(lock.Open(name));

    pid_t child = Fork([&] {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0)
        return 10;
      // In the global namespace our objects cannot be opened nor taken over; in the local one
      // the other user has a namespace of its own, where the name makes a new object.
      const bool global = !prefix.empty();
      int failures = 0;
      TNamedMapping m;
      if (m.Open(name, 4096)) failures |= 1;
      bool existed = false;
      if (m.Create(name, 4096, &existed) != !global || existed) failures |= 2;
      m.Close(true);
      TNamedEvent e;
      if (e.Open(name)) failures |= 4;
      if (e.Create(name, false, false, &existed) != !global || existed) failures |= 8;
      e.Close(true);
      if (TAliveMarker::Exists(name)) failures |= 16;
      TProcessLock l;
      if (global && l.Open(name)) failures |= 32;
      return failures;
    });
    EXPECT_EQ(Join(child), 0);
    mapping.Close(true);
    event.Close(true);
    lock.Close(true);
  }

  // And the other way round: what the other user made in the global namespace is closed to us.
  const std::string name = "Global\\" + UniqueName("theirs");
  TReadyPipe ready, done;
  pid_t child = Fork([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      return 10;
    TNamedMapping mapping;
    TNamedEvent event;
    TAliveMarker marker;
    if (!mapping.Create(name, 4096) || !event.Create(name, false, false) || !marker.Hold(name))
      return 11;
    ready.Signal();
    done.Wait(10000);
    mapping.Close(true);
    event.Close(true);
    return 0;
  });
  ASSERT_TRUE(ready.Wait());
  TNamedMapping m;
  EXPECT_FALSE(m.Open(name, 4096));
  EXPECT_FALSE(m.Create(name, 4096));
  TNamedEvent e;
  EXPECT_FALSE(e.Open(name));
  EXPECT_FALSE(TAliveMarker::Exists(name));
  done.Signal();
  EXPECT_EQ(Join(child), 0);
}

namespace {

// Runs OBJECTS_PEER with args and exactly the environment env; its first output line goes to
// *line when asked. Returns the exit code (-1 when it could not run or overstayed); a "hold"
// peer is left running once it said "ready", its pid in *pid.
int RunPeer(const std::vector<std::string>& args, const std::vector<std::string>& env,
            std::string* line = nullptr, pid_t* pid = nullptr) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  std::vector<std::string> argv{OBJECTS_PEER};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av, ev;
  for (auto& a : argv)
    av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  for (auto& e : envCopy)
    ev.push_back(e.data());
  ev.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n')
    text += c;
  ::close(out[0]);
  if (line != nullptr) *line = text;
  if (pid != nullptr) {
    *pid = child;
    return text == "ready" ? 0 : -1;
  }
  return Join(child);
}

bool IsOwnPrivateDirectory(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

} // namespace

// Another user makes the names of our shared-memory folder first (the names are predictable):
// the processes of our login session still choose one folder of ours, the same for each of them,
// and meet there. Each case runs in a login session of its own, so that nothing else of this user
// is moved by the hostile names.
TEST(Access, AnotherUserCannotTakeOurObjectFolderFirst) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a child as another user (uid 65534) and to start a login "
                    "session; skipped as uid "
                 << ::geteuid();
  }
  // What the other user leaves at the /dev/shm names, before any process of ours ran there.
  enum class THostile { Nothing, OldName, SomeNames, AllNames };
  struct TCase {
    const char* What;
    THostile Hostile;
    // XDG_RUNTIME_DIR: none, a private folder of ours, or a folder of the other user's.
    enum { NoRuntime, OurRuntime, TheirRuntime } Runtime;
    // Where the folder must be: "runtime", "shm" with the index of the name, "home".
    std::string Where;
    int ShmIndex = 0;
  };
  const TCase cases[] = {
      {"old name taken", THostile::OldName, TCase::NoRuntime, "shm", 1},
      {"old name, a link and a file in the way", THostile::SomeNames, TCase::NoRuntime, "shm", 3},
      {"every /dev/shm name taken", THostile::AllNames, TCase::NoRuntime, "home"},
      {"private runtime folder", THostile::AllNames, TCase::OurRuntime, "runtime"},
      {"runtime folder of another user", THostile::OldName, TCase::TheirRuntime, "shm", 1},
      {"nothing in the way", THostile::Nothing, TCase::NoRuntime, "shm", 0},
  };
  const std::string scratch = "/tmp/solvanta-objfolder-" + std::to_string(::getpid());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::remove_all(scratch);
    ASSERT_TRUE(std::filesystem::create_directories(scratch));
    std::filesystem::permissions(scratch, std::filesystem::perms::owner_all);
    const std::string ours = scratch + "/ours";
    const std::string theirs = scratch + "/theirs";
    ASSERT_EQ(::mkdir(ours.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    std::filesystem::permissions(scratch, std::filesystem::perms::owner_all |
                                              std::filesystem::perms::others_exec);
    std::vector<std::string> env;
    if (c.Runtime == TCase::OurRuntime) env.push_back("XDG_RUNTIME_DIR=" + ours);
    if (c.Runtime == TCase::TheirRuntime) env.push_back("XDG_RUNTIME_DIR=" + theirs);

    // The case's own login session: a child that sets its login uid gets a new session id,
    // which its children inherit.
    TReadyPipe report;
    pid_t child = Fork([&]() -> int {
      {
        std::ofstream login("/proc/self/loginuid");
        if (!(login << "0" << std::flush)) return 77;
      }
      std::ifstream in("/proc/self/sessionid");
      std::string session;
      if (!(in >> session)) return 77;
      const std::string shm = "/dev/shm/solvanta-0-" + session;
      auto shmName = [&](int i) { return i == 0 ? shm : shm + "." + std::to_string(i); };
      const std::string home = "/root/.solvanta-objects/" + session;

      pid_t hostile = Fork([&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
          return 10;
        int names = 0;
        if (c.Hostile == THostile::OldName || c.Hostile == THostile::SomeNames) names = 1;
        if (c.Hostile == THostile::AllNames) names = posix::LOCAL_NAMESPACE_SHM_NAMES;
        for (int i = 0; i < names; ++i)
          if (::mkdir(shmName(i).c_str(), 0777) != 0 || ::chmod(shmName(i).c_str(), 0777) != 0)
            return 11;
        if (c.Hostile == THostile::SomeNames) {
          if (::symlink(theirs.c_str(), shmName(1).c_str()) != 0) return 12;
          const int fd = ::open(shmName(2).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
          if (fd < 0) return 13;
          ::close(fd);
        }
        return 0;
      });
      if (Join(hostile) != 0) return 20;

      int failures = 0;
      std::string expected;
      if (c.Where == "runtime") expected = ours + "/solvanta-" + session;
      if (c.Where == "shm") expected = shmName(c.ShmIndex);
      if (c.Where == "home") expected = home;
      std::string folder;
      if (RunPeer({"folder", "-"}, env, &folder) != 0 || folder != expected) failures |= 1;
      if (!IsOwnPrivateDirectory(expected)) failures |= 2;
      // Two programs of the session meet: one holds a marker, the other finds it.
      pid_t holder = -1;
      if (RunPeer({"hold", "meet"}, env, nullptr, &holder) != 0) failures |= 4;
      if (RunPeer({"exists", "meet"}, env) != 0) failures |= 8;
      if (holder > 0) KillAndReap(holder);

      for (int i = 0; i < posix::LOCAL_NAMESPACE_SHM_NAMES; ++i)
        std::filesystem::remove_all(shmName(i));
      std::filesystem::remove_all(home);
      std::filesystem::remove_all(ours + "/solvanta-" + session);
      if (failures != 0) {
        const std::string text = folder + " (expected " + expected + ")";
        (void)!::write(report.Fd[1], text.data(), text.size());
      }
      return failures;
    });
    const int rc = Join(child, 20000);
    if (rc == 77) GTEST_SKIP() << "cannot start a login session here (/proc/self/loginuid)";
    std::string text(512, '\0');
    if (rc != 0) {
      const ssize_t n = ::read(report.Fd[0], text.data(), text.size());
      text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    EXPECT_EQ(rc, 0) << text;
  }
  std::filesystem::remove_all(scratch);
  std::error_code ignored;
  std::filesystem::remove("/root/.solvanta-objects", ignored); // only when empty
}

// The default session id: one per user and login session, the same for each program of it, and
// another for another user (and for another login session of the same user).
TEST(Access, TwoUsersGetDifferentDefaultSessionIds) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a child as another user (uid 65534); skipped as uid "
                 << ::geteuid();
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    env.emplace_back(*e);
  const std::string ours = DefaultSessionId();
  EXPECT_NE(ours, "12345678");
  EXPECT_EQ(ours.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz-_."), std::string::npos)
      << ours;
  struct TCase {
    const char* What;
    bool OtherUser;
    bool OtherLogin;
    bool Same;
  };
  const TCase cases[] = {
      {"another program of ours", false, false, true},
      {"another user", true, false, false},
      {"another login session of ours", false, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TReadyPipe report;
    pid_t child = Fork([&]() -> int {
      if (c.OtherLogin) {
        std::ofstream login("/proc/self/loginuid");
        if (!(login << "0" << std::flush)) return 77;
      }
      if (c.OtherUser && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                          ::setresuid(65534, 65534, 65534) != 0))
        return 10;
      std::string first, second;
      if (RunPeer({"session-id", "-"}, env, &first) != 0) return 11;
      if (RunPeer({"session-id", "-"}, env, &second) != 0) return 12;
      (void)!::write(report.Fd[1], first.data(), first.size());
      // One login session's programs all get the same id.
      return first == second && !first.empty() ? 0 : 13;
    });
    const int rc = Join(child);
    if (rc == 77) GTEST_SKIP() << "cannot start a login session here (/proc/self/loginuid)";
    ASSERT_EQ(rc, 0);
    std::string theirs(128, '\0');
    const ssize_t n = ::read(report.Fd[0], theirs.data(), theirs.size());
    theirs.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(theirs == ours, c.Same) << theirs << " / " << ours;
  }
}
