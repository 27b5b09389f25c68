// A lock shared by the processes of one user under a name, for writers that share one mapping.
// A holder that dies leaves the lock to the next one, who learns that the previous owner died
// in the middle of its work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class TLockResult {
  Acquired,
  AcquiredOwnerDied, // acquired; the previous owner died while holding it
  Timeout,
  Failed,
};

class TProcessLock {
public:
  TProcessLock();
  ~TProcessLock();
  TProcessLock(const TProcessLock&) = delete;
  TProcessLock& operator=(const TProcessLock&) = delete;

  // Creates the lock or opens the existing one of this name.
  bool Open(std::string_view name) { return Open(name, true); }
  // Opens the lock of this name only if it exists (for a side that does not answer for it).
  bool OpenExisting(std::string_view name) { return Open(name, false); }
  void Close(bool removeName = false);
  bool IsOpen() const;

  // Waits at most timeoutMs. Not re-entrant: a thread must not acquire it twice.
  TLockResult Acquire(std::uint32_t timeoutMs);
  void Release();

  const std::string& ErrorText() const { return FErrorText; }

private:
  bool Open(std::string_view name, bool create);
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  std::string FErrorText;
};

} // namespace platform
