// Objects that threads read without a lock, released only when no thread can still be reading
// them. A thread reads such an object only inside a read section; whoever unlinks the object
// hands its last reference to ReleaseLater, which drops it once every read section that was open
// at that moment has ended. Entering and leaving a section costs one full barrier for the
// outermost section of a thread and nothing for nested ones: this is what lets a packet find its
// manager and channel without taking a lock or counting a reference.
//
// A section must not wait for long (a blocking read holds a counted reference instead): while
// one is open nothing unlinked after it began is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace pylox {

namespace deferred_release_detail {
// One per thread that ever entered a section; reused by a later thread once its thread ends.
struct TThreadRecord {
  // The epoch the thread's outermost open section began in; 0 while it has none open.
  std::atomic<std::uint64_t> Epoch{0};
  std::atomic<bool> Taken{false};
  TThreadRecord* Next = nullptr; // fixed once the record is in the list
  std::uint32_t Depth = 0;       // touched only by the thread that holds the record
};
extern std::atomic<std::uint64_t> GEpoch;
extern std::atomic<std::size_t> GPending;
// The calling thread's record once it has one. Initial-exec where the platform has it: a packet
// reads it a few times, and the general model costs a call each time inside a shared library.
#if defined(__ELF__)
extern thread_local constinit TThreadRecord* tRecord __attribute__((tls_model("initial-exec")));
#else
extern thread_local constinit TThreadRecord* tRecord;
#endif
TThreadRecord* ClaimRecord();
inline TThreadRecord* ThisThreadRecord() {
  TThreadRecord* record = tRecord;
  return record != nullptr ? record : ClaimRecord();
}
void ReleaseDue();
} // namespace deferred_release_detail

// Marks the calling thread as reading shared objects for the scope. Sections nest.
class TReadSection {
public:
  TReadSection() {
    using namespace deferred_release_detail;
    FRecord = ThisThreadRecord();
    // Announcing the epoch before any shared pointer is read is what the release relies on, so
    // every access here is sequentially consistent (a barrier on the outermost entry only).
    if (FRecord->Depth++ == 0) FRecord->Epoch.store(GEpoch.load());
  }
  ~TReadSection() {
    using namespace deferred_release_detail;
    if (--FRecord->Depth != 0) return;
    FRecord->Epoch.store(0, std::memory_order_release);
    if (GPending.load(std::memory_order_relaxed) != 0) ReleaseDue();
  }
  TReadSection(const TReadSection&) = delete;
  TReadSection& operator=(const TReadSection&) = delete;

private:
  deferred_release_detail::TThreadRecord* FRecord;
};

// Drops `object` (the last reference the caller's structures held) once every read section open
// now, on any thread, has ended; at once when there is none. The caller has already unlinked it,
// so no section that begins later can find it.
void ReleaseLater(std::shared_ptr<const void> object);

// Objects handed to ReleaseLater and not dropped yet (for tests).
std::size_t PendingReleases();

} // namespace pylox
