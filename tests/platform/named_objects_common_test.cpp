// Named kernel objects as every backend offers them: events, markers and GUIDs within one
// process. The cross-process cases are in the backend's own test file (posix: forked children;
// win32: a peer program).
#include "platform/alive_marker.h"
#include "platform/guid.h"
#include "platform/named_event.h"
#include "test_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;
using platformtest::UniqueName;

// Each row makes two waits in a row, because the second one tells the kinds apart: a set
// auto-reset event satisfies one wait and is then clear, while a manual-reset event satisfies
// both.
TEST(NamedEvent, AutoAndManualResetTable) {
  struct TCase {
    bool Manual;
    bool Initial;
    TWaitResult FirstWait;
    TWaitResult SecondWait;
  };
  const TCase cases[] = {
      {false, false, TWaitResult::Timeout, TWaitResult::Timeout},
      {false, true, TWaitResult::Signalled, TWaitResult::Timeout},
      {true, false, TWaitResult::Timeout, TWaitResult::Timeout},
      {true, true, TWaitResult::Signalled, TWaitResult::Signalled},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.Manual << " initial " << c.Initial);
    const std::string name = UniqueName("evt");
    TNamedEvent event;
    ASSERT_TRUE(event.Create(name, c.Manual, c.Initial)) << event.ErrorText();
    EXPECT_EQ(event.Wait(20), c.FirstWait);
    EXPECT_EQ(event.Wait(20), c.SecondWait);
    event.Set();
    event.Set(); // setting a set event changes nothing
    EXPECT_EQ(event.Wait(20), TWaitResult::Signalled);
    // For the auto-reset rows the time-out here also shows that the two Set calls left one signal,
    // not two.
    EXPECT_EQ(event.Wait(20), c.Manual ? TWaitResult::Signalled : TWaitResult::Timeout);
    // A manual-reset event is still set at this point, so only Reset can make the next poll time
    // out.
    event.Reset();
    EXPECT_EQ(event.Wait(0), TWaitResult::Timeout);

    // Opening keeps the kind the creator gave it.
    TNamedEvent other;
    bool existed = false;
    // The opposite kind is requested on purpose: if it took effect, the last wait of the row would
    // give the reverse result.
    ASSERT_TRUE(other.Create(name, !c.Manual, true, &existed));
    EXPECT_TRUE(existed);
    other.Set();
    EXPECT_EQ(event.Wait(0), TWaitResult::Signalled);
    // Both objects share one state: in an auto-reset row the wait through event has just used up
    // the signal set through other, so nothing is left here.
    EXPECT_EQ(other.Wait(0), c.Manual ? TWaitResult::Signalled : TWaitResult::Timeout);
    event.Close(true);
  }
  TNamedEvent missing;
  EXPECT_FALSE(missing.Open(UniqueName("none")));
  EXPECT_TRUE(missing.NotFound());
}

TEST(NamedEvent, AbortEventEndsTheWaitAndSaysSo) {
  TNamedEvent event;
  ASSERT_TRUE(event.Create(UniqueName("abort"), false, false));
  TLocalEvent abort;

  // Set before the wait: the wait ends at once, and only once.
  abort.Set();
  EXPECT_EQ(event.WaitOrAbort(abort, 5000), TWaitResult::Aborted);
  // The aborted wait consumed the abort signal; if it stayed set, this wait would report Aborted
  // again.
  EXPECT_EQ(event.WaitOrAbort(abort, 10), TWaitResult::Timeout);

  // Set from another thread while the wait sleeps.
  auto start = std::chrono::steady_clock::now();
  // The delay lets the wait begin first. Should Set still come earlier, the signal is kept and the
  // result is the same.
  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    abort.Set();
  });
  EXPECT_EQ(event.WaitOrAbort(abort, 10000), TWaitResult::Aborted);
  // The bound is half the wait's own time-out, so passing means the abort woke the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
  setter.join();

  // The event itself still ends the wait as signalled.
  std::thread eventSetter([&] {
    std::this_thread::sleep_for(20ms);
    event.Set();
  });
  EXPECT_EQ(event.WaitOrAbort(abort, 10000), TWaitResult::Signalled);
  eventSetter.join();

  // The private event alone.
  abort.Set();
  EXPECT_EQ(abort.Wait(0), TWaitResult::Signalled);
  EXPECT_EQ(abort.Wait(10), TWaitResult::Timeout);
  event.Close(true);
}

TEST(NamedEvent, ManyWakeUpsBetweenTwoThreadsLoseNone) {
  TNamedEvent full, empty;
  ASSERT_TRUE(full.Create(UniqueName("full"), false, false));
  ASSERT_TRUE(empty.Create(UniqueName("empty"), false, false));
  TLocalEvent abort;
  std::atomic<int> slot{0};
  constexpr int ROUNDS = 20000;
  std::thread consumer([&] {
    for (int i = 1; i <= ROUNDS; ++i) {
      // The slot is checked before sleeping, so a value already stored needs no wake-up. That can
      // leave full set from round 1, say; the wait for 2 then returns at once, finds 1 and sleeps
      // again.
      while (slot.load() != i) {
        if (full.WaitOrAbort(abort, 5000) != TWaitResult::Signalled) return;
      }
      empty.Set();
    }
  });
  for (int i = 1; i <= ROUNDS; ++i) {
    slot.store(i);
    full.Set();
    // Only this thread writes slot, so the loop ends through the break once the consumer has
    // answered, and slot can't run past the value the consumer expects. The last round skips the
    // wait, as join covers it.
    while (slot.load() == i && i < ROUNDS) {
      if (empty.Wait(50) == TWaitResult::Signalled) break;
    }
  }
  consumer.join();
  EXPECT_EQ(slot.load(), ROUNDS);
  full.Close(true);
  empty.Close(true);
}

TEST(AliveMarker, ExistsExactlyWhileHeld) {
  const std::string name = UniqueName("alive");
  EXPECT_FALSE(TAliveMarker::Exists(name));
  TAliveMarker first;
  // Starts as the opposite of the expected answer, so the check below proves that Hold wrote it.
  bool already = true;
  ASSERT_TRUE(first.Hold(name, &already)) << first.ErrorText();
  EXPECT_FALSE(already);
  EXPECT_TRUE(TAliveMarker::Exists(name));
  {
    TAliveMarker second;
    // Holding is shared, not exclusive: a second holder succeeds and merely learns that it isn't
    // the first.
    ASSERT_TRUE(second.Hold(name, &already));
    EXPECT_TRUE(already);
  }
  EXPECT_TRUE(TAliveMarker::Exists(name)); // the first holder is still there
  first.Release();
  EXPECT_FALSE(TAliveMarker::Exists(name));
}

TEST(Guid, RegistryFormAndFresh) {
  // The fixed 4 is the version digit of a random GUID, and 8, 9, A or B carries the standard
  // variant bits.
  const std::regex form(
      "\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string guid = NewGuidString();
    // 32 hex digits, 4 hyphens and 2 braces make 38.
    EXPECT_EQ(guid.size(), 38u);
    EXPECT_TRUE(std::regex_match(guid, form)) << guid;
    EXPECT_TRUE(seen.insert(guid).second);
  }
}
