#include "channels/deferred_release.h"

#include <mutex>
#include <utility>
#include <vector>

// Epochs: a counter that only the releasing side advances, under its lock, and only when every
// thread inside a section announced the current value. An object unlinked while the counter read
// E is dropped once it reads E + 2: the advance from E + 1 needed every thread that was inside a
// section at the unlink (announcing E or less) to have left it, and a section begun after the
// unlink cannot find the object.

namespace pylox {

namespace deferred_release_detail {

std::atomic<std::uint64_t> GEpoch{1};
std::atomic<std::size_t> GPending{0};
#if defined(__ELF__)
thread_local constinit TThreadRecord* tRecord __attribute__((tls_model("initial-exec"))) = nullptr;
#else
thread_local constinit TThreadRecord* tRecord = nullptr;
#endif

namespace {

// Records are never freed (a thread may still be reading one while another scans the list); a
// record whose thread ended is taken by the next new thread.
std::atomic<TThreadRecord*> GRecords{nullptr};

struct TRetired {
  std::uint64_t Epoch;
  std::shared_ptr<const void> Object;
};

// Never destroyed: threads may still leave sections while a process ends.
struct TRetiredList {
  std::mutex Lock;
  std::vector<TRetired> Items; // in the order they were retired
};
TRetiredList& Retired() {
  static auto* value = new TRetiredList();
  return *value;
}

// Gives the record back when its thread ends.
struct TRecordOwner {
  ~TRecordOwner() {
    if (tRecord == nullptr) return;
    tRecord->Taken.store(false, std::memory_order_release);
    tRecord = nullptr;
  }
};

// Advances the epoch when every thread inside a section is in the current one. Called with the
// retired list's lock held, which makes the releasing side the only writer of the epoch.
bool TryAdvance() {
  const std::uint64_t current = GEpoch.load();
  for (TThreadRecord* r = GRecords.load(); r != nullptr; r = r->Next) {
    const std::uint64_t epoch = r->Epoch.load();
    if (epoch != 0 && epoch != current) return false;
  }
  GEpoch.store(current + 1);
  return true;
}

// Takes out what no section can reach any more; the caller drops it without the lock held, since
// dropping the last reference runs destructors.
std::vector<TRetired> TakeDue(TRetiredList& list) {
  std::vector<TRetired> due;
  if (list.Items.empty()) return due;
  // Two advances are what an object retired in the current epoch needs.
  for (int i = 0; i < 2 && TryAdvance(); ++i) {
  }
  const std::uint64_t epoch = GEpoch.load();
  std::size_t kept = 0;
  for (TRetired& item : list.Items) {
    if (item.Epoch + 2 <= epoch) {
      due.push_back(std::move(item));
    } else {
      list.Items[kept++] = std::move(item);
    }
  }
  list.Items.resize(kept);
  GPending.store(kept, std::memory_order_relaxed);
  return due;
}

void Drop(std::vector<TRetired>& due) {
  for (TRetired& item : due)
    item.Object.reset(); // in the order they were retired
}

} // namespace

TThreadRecord* ClaimRecord() {
  for (TThreadRecord* r = GRecords.load(); r != nullptr; r = r->Next) {
    bool taken = false;
    if (!r->Taken.load(std::memory_order_relaxed) &&
        r->Taken.compare_exchange_strong(taken, true)) {
      tRecord = r;
      break;
    }
  }
  if (tRecord == nullptr) {
    auto* record = new TThreadRecord();
    record->Taken.store(true);
    record->Next = GRecords.load();
    while (!GRecords.compare_exchange_weak(record->Next, record)) {
    }
    tRecord = record;
  }
  thread_local TRecordOwner owner; // constructed here, once per thread: gives the record back
  (void)owner;
  return tRecord;
}

void ReleaseDue() {
  TRetiredList& list = Retired();
  std::vector<TRetired> due;
  {
    // Another thread releasing already does the work.
    std::unique_lock lock(list.Lock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    due = TakeDue(list);
  }
  Drop(due);
}

} // namespace deferred_release_detail

using namespace deferred_release_detail;

void ReleaseLater(std::shared_ptr<const void> object) {
  if (!object) return;
  TRetiredList& list = Retired();
  std::vector<TRetired> due;
  {
    std::lock_guard lock(list.Lock);
    list.Items.push_back(TRetired{GEpoch.load(), std::move(object)});
    GPending.store(list.Items.size(), std::memory_order_relaxed);
    due = TakeDue(list);
  }
  Drop(due);
}

std::size_t PendingReleases() {
  TRetiredList& list = Retired();
  std::lock_guard lock(list.Lock);
  return list.Items.size();
}

} // namespace pylox
