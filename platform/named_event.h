// Named events shared by the processes of one user, and private events of one process.
// An auto-reset event releases one wait per Set and clears itself; a manual-reset event stays
// set until Reset. Setting an event that nobody waits on costs no system call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

constexpr std::uint32_t WAIT_INFINITE = 0xFFFFFFFF;

enum class TWaitResult {
  Signalled, // the event was set
  Aborted,   // the private abort event ended the wait
  Timeout,
  Failed,
};

// An unnamed auto-reset event private to this process. Besides waits on itself it can end a
// wait on a named event that was given it as the abort event (TNamedEvent::WaitOrAbort).
class TLocalEvent {
public:
  TLocalEvent();
  ~TLocalEvent();
  TLocalEvent(const TLocalEvent&) = delete;
  TLocalEvent& operator=(const TLocalEvent&) = delete;

  void Set();
  void Reset();
  TWaitResult Wait(std::uint32_t timeoutMs);
  // A number that names this event in traces.
  std::uintptr_t Handle() const;

  // The backend's state; the backend's event waits reach into it.
  struct TImpl;

private:
  friend class TNamedEvent;
  std::unique_ptr<TImpl> FImpl;
};

class TNamedEvent {
public:
  TNamedEvent();
  ~TNamedEvent();
  TNamedEvent(const TNamedEvent&) = delete;
  TNamedEvent& operator=(const TNamedEvent&) = delete;

  // Creates the event, or opens the existing one of this name (then its own kind and state
  // stay as they are). `existed` tells which case happened.
  bool Create(std::string_view name, bool manualReset, bool initialState, bool* existed = nullptr);
  // Opens an existing event; fails when there is none.
  bool Open(std::string_view name);
  // With removeName the name is withdrawn too; holders of the old object keep it.
  void Close(bool removeName = false);
  bool IsOpen() const;

  bool Set();
  bool Reset();
  TWaitResult Wait(std::uint32_t timeoutMs);
  // Waits for this event or for `abort`, whichever comes first, and tells which one it was.
  TWaitResult WaitOrAbort(TLocalEvent& abort, std::uint32_t timeoutMs);

  std::uintptr_t Handle() const;
  const std::string& ErrorText() const { return FErrorText; }
  bool NotFound() const { return FNotFound; }

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  std::string FErrorText;
  bool FNotFound = false;
};

} // namespace platform
