/*
 * Checks a polling file watcher by changing real files in a temporary directory and counting the
 * notifications. Watch registers a counter, the test alters the file, and a later check of the
 * monitor calls OnChange. An expected notification is awaited with WaitFor; where none may come,
 * the test sleeps for QUIET and reads the count. The monitor keeps running between tests, so each
 * one watches a path of its own.
 */
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/file_monitor.h"
#include "support/move_over.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace tolvik;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t PERIOD_MS = 20;
// Long enough for several checks; only bounds a wait, never measures speed.
constexpr auto QUIET = std::chrono::milliseconds(PERIOD_MS * 15);
constexpr auto BOUND = std::chrono::seconds(10);

struct TCounter {
  std::mutex Lock;
  std::condition_variable Changed;
  int Count = 0;
  void* Sender = nullptr;

  void OnChange(void* sender) {
    std::lock_guard guard(Lock);
    ++Count;
    Sender = sender;
    Changed.notify_all();
  }
  // Waits until at least n notifications arrived (bounded).
  bool WaitFor(int n) {
    // wait_for gives the mutex back while it sleeps, or OnChange could not get in to raise Count.
    // A false result means that fewer than n had arrived when the time ran out.
    std::unique_lock guard(Lock);
    return Changed.wait_for(guard, BOUND, [&] { return Count >= n; });
  }
  int Value() {
    std::lock_guard guard(Lock);
    return Count;
  }
  TNotifyEvent Event() { return MakeNotifyEvent<TCounter, &TCounter::OnChange>(this); }
};

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::int64_t Seconds(std::int64_t s) {
  return s * 1000000000;
}

// Puts the file in place in one step: written beside it (with the given write time, if any), then
// renamed over it. Written in place, a check that runs between the file's creation, its content
// and its time sees each of them as a change of its own (slow file systems, wine, make that
// likely at a 20 ms period).
void PlaceFile(const fs::path& path, const std::string& text, std::int64_t writeTime = -1) {
  fs::path side = path;
  side += ".new";
  WriteText(side, text);
  if (writeTime >= 0) {
    // Set before the move, so the watched path never shows the new content with another time. A
    // failing ASSERT leaves just this function: the move is skipped and the calling test goes on.
    ASSERT_TRUE(platform::SetFileTimes(side.string(), -1, writeTime));
  }
  testing_support::MoveOver(side, path);
}

class FileMonitorTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; clearing the directory removes what an
    // earlier process with the same id left.
    Dir = fs::temp_directory_path() /
          ("filemon-" + std::to_string(platform::CurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    File = Dir / "watched.ini";
    FilesMonitor().SetPollingIntervalMs(PERIOD_MS);
    FilesMonitor().Start();
  }
  void TearDown() override {
    for (auto& [file, counter] : Subscriptions)
      file->Suscriptors().Remove(counter->Event());
    // Best effort: on Windows a check of the monitor, which goes on, may hold the file open.
    std::error_code ignored;
    fs::remove_all(Dir, ignored);
  }
  TManagedFile* Watch(TCounter& counter, const fs::path& path) {
    TManagedFile* file = FilesMonitor().AddManagedFile(0, path.string(), counter.Event());
    Subscriptions.emplace_back(file, &counter);
    return file;
  }

  fs::path Dir;
  fs::path File;
  std::vector<std::pair<TManagedFile*, TCounter*>> Subscriptions;
};

} // namespace

TEST_F(FileMonitorTest, SameSizeNewWriteTimeNotifiesOnce) {
  WriteText(File, "abc");
  // Set before Watch, so that the first snapshot holds a known write time. The later 2000000 s
  // differs from it however coarse the file system's clock is, and both texts have three bytes, so
  // size plays no part.
  ASSERT_TRUE(platform::SetFileTimes(File.string(), Seconds(1000000), Seconds(1000000)));
  TCounter counter;
  TManagedFile* managed = Watch(counter, File);
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(counter.Value(), 0) << "registering takes the first snapshot without notifying";

  PlaceFile(File, "xyz", Seconds(2000000));
  ASSERT_TRUE(counter.WaitFor(1));
  EXPECT_EQ(counter.Sender, managed);
  // About fifteen checks fit in here; a monitor that went on comparing with the old snapshot would
  // notify again.
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(counter.Value(), 1);
}

TEST_F(FileMonitorTest, AccessTimeCountsOnlyWhenTheFilterAsksForIt) {
  WriteText(File, "abc");
  TCounter counter;
  TManagedFile* managed = Watch(counter, File);
  ASSERT_EQ(managed->Filter(), DEFAULT_FILE_FILTER);

  // The test relies on -1 leaving the write time alone, since a new one would pass the default
  // filter.
  ASSERT_TRUE(platform::SetFileTimes(File.string(), Seconds(3000000), -1));
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(counter.Value(), 0);

  managed->SetFilter(DEFAULT_FILE_FILTER | FILE_NOTIFY_CHANGE_LAST_ACCESS);
  ASSERT_TRUE(platform::SetFileTimes(File.string(), Seconds(4000000), -1));
  EXPECT_TRUE(counter.WaitFor(1)) << "the checks were running all along";
}

TEST_F(FileMonitorTest, DeletingAndRecreatingNotifyEachTime) {
  WriteText(File, "abc");
  TCounter counter;
  Watch(counter, File);

  fs::remove(File);
  // Wait before recreating: if both steps fell between two checks, the monitor could see a single
  // change and the second notification would not come.
  ASSERT_TRUE(counter.WaitFor(1));
  PlaceFile(File, "abc");
  ASSERT_TRUE(counter.WaitFor(2));
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(counter.Value(), 2);
}

TEST_F(FileMonitorTest, AFileThatAppearsNotifies) {
  TCounter counter;
  Watch(counter, File); // not there yet
  std::this_thread::sleep_for(QUIET);
  // Written in place, so separate checks may notice creation and content; the test asks for at
  // least one notification, not an exact number.
  WriteText(File, "[DEBUG]\n");
  EXPECT_TRUE(counter.WaitFor(1));
}

TEST_F(FileMonitorTest, TheSameFileTwiceIsOneManagedFileThatNotifiesBoth) {
  WriteText(File, "abc");
  TCounter first, second;
  TManagedFile* a = Watch(first, File);
  TManagedFile* b = Watch(second, File);
  EXPECT_EQ(a, b);
  EXPECT_EQ(FilesMonitor().FindManagedFile(0, File.string()), a);
  EXPECT_EQ(a->Suscriptors().Count(), 2);

  WriteText(File, "abcdef");
  EXPECT_TRUE(first.WaitFor(1));
  EXPECT_TRUE(second.WaitFor(1));
}

TEST_F(FileMonitorTest, ReplacingTheFileCountsAsCreation) {
  WriteText(File, "abc");
  ASSERT_TRUE(platform::SetFileTimes(File.string(), Seconds(1000000), Seconds(1000000)));
  TCounter counter;
  Watch(counter, File);
  // Same size and times, but another file: what editors that save by renaming leave behind.
  fs::path other = Dir / "other.tmp";
  WriteText(other, "xyz");
  ASSERT_TRUE(platform::SetFileTimes(other.string(), Seconds(1000000), Seconds(1000000)));
  testing_support::MoveOver(other, File);
  EXPECT_TRUE(counter.WaitFor(1));
}

TEST(FileRecChanged, ComparesOnlyWhatTheFilterSelects) {
  TFileRec base;
  base.FInitiated = base.FExist = true;
  base.FSizeLow = 10;
  base.FAttr = 0644;
  base.FTimeWr = base.FTimeCr = base.FTimeAcc = 5;
  struct TCase {
    const char* Name;
    void (*Change)(TFileRec&);
    std::uint32_t Bit;
  };
  // One field differs per case. The size case changes the high half while the low half stays 10,
  // so comparing the low half alone would fail.
  const TCase cases[] = {
      {"attributes", [](TFileRec& r) { r.FAttr = 0600; }, FILE_NOTIFY_CHANGE_ATTRIBUTES},
      {"size", [](TFileRec& r) { r.FSizeHigh = 1; }, FILE_NOTIFY_CHANGE_SIZE},
      {"write", [](TFileRec& r) { r.FTimeWr = 6; }, FILE_NOTIFY_CHANGE_LAST_WRITE},
      {"access", [](TFileRec& r) { r.FTimeAcc = 6; }, FILE_NOTIFY_CHANGE_LAST_ACCESS},
      {"creation", [](TFileRec& r) { r.FTimeCr = 6; }, FILE_NOTIFY_CHANGE_CREATION},
  };
  for (const TCase& c : cases) {
    TFileRec now = base;
    c.Change(now);
    EXPECT_TRUE(FileRecChanged(base, now, c.Bit)) << c.Name;
    // 0x7C joins the five bits of the table. For size (0x08) the filter becomes 0x74: everything
    // else is selected, and the change must stay unseen.
    EXPECT_FALSE(FileRecChanged(base, now, 0x7C & ~c.Bit)) << c.Name;
  }
  // FInitiated is set on both sides, so FExist makes the difference: true in base, left at its
  // default here. With filter 0 the differing sizes and times cannot count.
  TFileRec gone;
  gone.FInitiated = true;
  EXPECT_TRUE(FileRecChanged(base, gone, 0)) << "existence always counts";
}
