// Named kernel objects of the win32 backend: names and namespaces, mappings, events, markers and
// the writer lock across processes (a peer program, ended with TerminateProcess where a holder
// dies), and the owner-only security that keeps other users out.
#include "platform/alive_marker.h"
#include "platform/named_event.h"
#include "platform/named_mapping.h"
#include "platform/private_file.h"
#include "platform/process_lock.h"
#include "platform/win32/object_names.h"
#include "support/child_process.h"
#include "support/wait_until.h"
#include "test_names.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;
using platformtest::UniqueName;

namespace {

// The peer program with its output in a file; "ready" there means it holds what it was told to.
class TObjectsPeer {
public:
  TObjectsPeer(const std::vector<std::string>& args) {
    static int counter = 0;
    FOut = (std::filesystem::temp_directory_path() /
            ("objects_peer_" + std::to_string(::GetCurrentProcessId()) + "_" +
             std::to_string(counter++)))
               .string();
    FChild.Start(OBJECTS_PEER, args, {}, FOut + ".out", FOut + ".err");
  }
  bool WaitReady() {
    return testing_support::WaitUntil(
        [&] { return testing_support::ReadFile(FOut + ".out").find("ready") != std::string::npos; },
        20000);
  }
  int Wait() { return FChild.Wait(20000); }
  // TerminateProcess: no code of the peer runs any more, as when it crashes.
  void Kill() { FChild.Kill(); }

private:
  testing_support::ChildProcess FChild;
  std::string FOut;
};

// The access-allowed entries of a kernel object's DACL, as SID texts with their rights.
struct TAce {
  std::string Sid;
  DWORD Mask;
};

std::vector<TAce> AllowedEntries(HANDLE object) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &descriptor) != ERROR_SUCCESS)
    throw std::runtime_error("GetSecurityInfo failed");
  std::vector<TAce> result;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)) ||
        header->AceType != ACCESS_ALLOWED_ACE_TYPE)
      continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(&ace->SidStart, &text);
    std::string sid;
    for (const wchar_t* p = text; p != nullptr && *p != 0; ++p)
      sid += static_cast<char>(*p);
    LocalFree(text);
    result.push_back({sid, ace->Mask});
  }
  LocalFree(descriptor);
  return result;
}

std::wstring Wide(const std::string& ascii) {
  return std::wstring(ascii.begin(), ascii.end());
}

} // namespace

TEST(ObjectNames, PrefixesAreTheKernelsNamespacesAndBadNamesAreRefused) {
  struct TCase {
    std::string Name;
    bool Valid;
  };
  const TCase cases[] = {
      {"plain", true},
      {"Local\\x", true},
      {"Global\\x", true},
      {"", false},
      {"Local\\", false},
      {"Global\\", false},
      {std::string(261, 'n'), false},
  };
  for (const TCase& c : cases) {
    std::wstring name;
    std::string error;
    EXPECT_EQ(win32::KernelObjectName(c.Name, name, error), c.Valid) << c.Name.substr(0, 20);
    if (c.Valid)
      EXPECT_EQ(name, Wide(c.Name));
    else
      EXPECT_FALSE(error.empty());
  }
  // Plain and "Local\" name the same object of the session.
  const std::string base = UniqueName("ns");
  TNamedEvent plain, local;
  ASSERT_TRUE(plain.Create(base, true, false)) << plain.ErrorText();
  bool existed = false;
  ASSERT_TRUE(local.Create("Local\\" + base, true, false, &existed)) << local.ErrorText();
  EXPECT_TRUE(existed);
  local.Set();
  EXPECT_EQ(plain.Wait(0), TWaitResult::Signalled);
}

TEST(NamedMapping, CreateZeroFillsOpenSharesAndSizesAreChecked) {
  const std::string name = UniqueName("map");
  constexpr std::size_t size = 3 * 4096 + 100;
  TNamedMapping created;
  bool existed = true;
  ASSERT_TRUE(created.Create(name, size, &existed)) << created.ErrorText();
  EXPECT_FALSE(existed);
  const auto* bytes = static_cast<const unsigned char*>(created.Data());
  for (std::size_t i = 0; i < size; ++i)
    ASSERT_EQ(bytes[i], 0) << i;

  // Another process writes through its own view; this view sees it.
  TObjectsPeer filler({"fill", name, std::to_string(size), "7"});
  EXPECT_EQ(filler.Wait(), 0);
  EXPECT_EQ(bytes[0], 7);
  EXPECT_EQ(bytes[size - 1], 7);
  EXPECT_FALSE(created.Damaged());

  TNamedMapping again;
  ASSERT_TRUE(again.Create(name, size, &existed));
  EXPECT_TRUE(existed);

  // A view larger than the section, opened or created, is refused while the section lives.
  TNamedMapping larger;
  EXPECT_FALSE(larger.Open(name, size + 8192));
  EXPECT_TRUE(larger.MapFailed());
  EXPECT_FALSE(larger.Create(name, size + 8192));
  EXPECT_TRUE(larger.MapFailed());

  TNamedMapping missing;
  EXPECT_FALSE(missing.Open(UniqueName("none"), 16));
  EXPECT_TRUE(missing.NotFound());

  // The section goes with its last view: the next Create makes a new, zero-filled one.
  created.Close(true);
  again.Close(true);
  TNamedMapping fresh;
  ASSERT_TRUE(fresh.Create(name, size + 8192, &existed)) << fresh.ErrorText();
  EXPECT_FALSE(existed);
  EXPECT_EQ(static_cast<const unsigned char*>(fresh.Data())[0], 0);
}

TEST(NamedEvent, SetInAnotherProcessWakesTheWaitAndKindsShareOneNamespace) {
  const std::string name = UniqueName("xproc");
  TNamedEvent event;
  ASSERT_TRUE(event.Create(name, false, false)) << event.ErrorText();
  TObjectsPeer setter({"set", name});
  EXPECT_EQ(event.Wait(20000), TWaitResult::Signalled);
  EXPECT_EQ(setter.Wait(), 0);
  EXPECT_EQ(event.Wait(0), TWaitResult::Timeout); // auto-reset: one Set, one wait

  // Windows keeps mappings and events in one namespace: an event cannot take a mapping's name.
  const std::string taken = UniqueName("taken");
  TNamedMapping mapping;
  ASSERT_TRUE(mapping.Create(taken, 4096));
  TNamedEvent clash;
  EXPECT_FALSE(clash.Create(taken, false, false));
  EXPECT_FALSE(clash.ErrorText().empty());
}

TEST(AliveMarker, HolderEndedByTerminateProcessIsNotAlive) {
  const std::string name = UniqueName("killed");
  TAliveProbe probe(name);
  for (int round = 0; round < 2; ++round) {
    TObjectsPeer holder({"hold", name});
    ASSERT_TRUE(holder.WaitReady()) << round;
    EXPECT_TRUE(TAliveMarker::Exists(name)) << round;
    EXPECT_TRUE(probe.Exists()) << round;
    {
      TAliveMarker mine;
      bool already = false;
      ASSERT_TRUE(mine.Hold(name, &already));
      EXPECT_TRUE(already) << round;
    }
    holder.Kill();
    EXPECT_FALSE(TAliveMarker::Exists(name)) << round;
    EXPECT_FALSE(probe.Exists()) << round;
  }
  // Nothing is left for a withdrawal.
  EXPECT_FALSE(TAliveMarker::Withdraw(name));
  TAliveMarker next;
  bool already = true;
  ASSERT_TRUE(next.Hold(name, &already));
  EXPECT_FALSE(already);
}

// The gateway connector marks itself running with a mutex; a marker of another kind under the
// name counts as existing.
TEST(AliveMarker, AMutexOfTheNameCountsAsTheMarker) {
  const std::string name = UniqueName("mutex");
  EXPECT_FALSE(TAliveMarker::Exists(name));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, Wide(name).c_str());
  ASSERT_NE(mutex, nullptr);
  EXPECT_TRUE(TAliveMarker::Exists(name));
  CloseHandle(mutex);
  EXPECT_FALSE(TAliveMarker::Exists(name));
}

TEST(ProcessLock, ExcludesOtherProcessesAndTellsOfADeadOwner) {
  const std::string name = UniqueName("lock");
  TProcessLock lock;
  ASSERT_TRUE(lock.Open(name)) << lock.ErrorText();
  {
    TObjectsPeer holder({"lock", name});
    ASSERT_TRUE(holder.WaitReady());
    EXPECT_EQ(lock.Acquire(50), TLockResult::Timeout);
    holder.Kill(); // killed while holding it
    EXPECT_EQ(lock.Acquire(5000), TLockResult::AcquiredOwnerDied);
    lock.Release();
  }
  EXPECT_EQ(lock.Acquire(1000), TLockResult::Acquired);
  lock.Release();
  {
    // A holder that ends without releasing is a dead owner too.
    TObjectsPeer quitter({"lock-and-die", name});
    EXPECT_EQ(quitter.Wait(), 0);
    EXPECT_EQ(lock.Acquire(5000), TLockResult::AcquiredOwnerDied);
    lock.Release();
  }
  // The lock does not take the name of the mapping it guards.
  TNamedMapping mapping;
  EXPECT_TRUE(mapping.Create(name, 4096)) << mapping.ErrorText();
}

// Another user's token is not at hand here; what keeps other users out is the DACL of every
// object, which grants the current user and nobody else.
TEST(Access, ObjectsGrantTheCurrentUserOnly) {
  const std::string user = win32::CurrentUserSidText();
  ASSERT_FALSE(user.empty());
  const std::string name = UniqueName("acl");
  TNamedMapping mapping;
  TNamedEvent event;
  TAliveMarker marker;
  TProcessLock lock;
  ASSERT_TRUE(mapping.Create(name + "_map", 4096));
  ASSERT_TRUE(event.Create(name + "_evt", false, false));
  ASSERT_TRUE(marker.Hold(name + "_alive"));
  ASSERT_TRUE(lock.Open(name + "_l"));
  struct TObject {
    const char* Kind;
    HANDLE Handle;
  };
  const TObject objects[] = {
      {"mapping", OpenFileMappingW(READ_CONTROL, FALSE, Wide(name + "_map").c_str())},
      {"event", OpenEventW(READ_CONTROL, FALSE, Wide(name + "_evt").c_str())},
      {"marker", OpenEventW(READ_CONTROL, FALSE, Wide(name + "_alive").c_str())},
      {"lock", OpenMutexW(READ_CONTROL, FALSE, Wide(name + "_l_lock").c_str())},
  };
  for (const TObject& o : objects) {
    SCOPED_TRACE(o.Kind);
    ASSERT_NE(o.Handle, nullptr);
    const std::vector<TAce> entries = AllowedEntries(o.Handle);
    ASSERT_FALSE(entries.empty());
    for (const TAce& entry : entries)
      EXPECT_EQ(entry.Sid, user);
    CloseHandle(o.Handle);
  }
}

TEST(PrivateFile, CreatedForTheUserOnlyAndAFileOpenToOthersIsRefused) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string path = (dir / (UniqueName("private") + ".log")).string();
  AppendToPrivateFile(path, "ab", 2);
  AppendToPrivateFile(path, "c", 1);
  EXPECT_EQ(testing_support::ReadFile(path), "abc");

  // A file at the name that everybody may write: refused, and left as it is.
  const std::string open = (dir / (UniqueName("open") + ".log")).string();
  PSECURITY_DESCRIPTOR everybody = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &everybody, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), everybody, FALSE};
  HANDLE file = CreateFileW(std::filesystem::path(open).wstring().c_str(), GENERIC_WRITE, 0,
                            &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(everybody);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_THROW(AppendToPrivateFile(open, "x", 1), std::runtime_error);
  EXPECT_EQ(std::filesystem::file_size(open), 0u);
  std::filesystem::remove(open);
  std::filesystem::remove(path);
}
