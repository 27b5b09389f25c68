// Events on Windows are the kernel's own: named ones with CreateEventW / OpenEventW and the
// owner-only security of every named object, the private abort event an unnamed auto-reset event,
// and a wait "for the event or the abort event" one WaitForMultipleObjects.
#include "platform/named_event.h"
#include "platform/win32/object_names.h"

namespace platform {

using namespace win32;

namespace {

TWaitResult WaitResultOf(DWORD result, DWORD signalled) {
  if (result == signalled) return TWaitResult::Signalled;
  if (result == WAIT_TIMEOUT) return TWaitResult::Timeout;
  return TWaitResult::Failed;
}

} // namespace

struct TLocalEvent::TImpl {
  HANDLE Handle = nullptr;
};

TLocalEvent::TLocalEvent() : FImpl(std::make_unique<TImpl>()) {
  FImpl->Handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

TLocalEvent::~TLocalEvent() {
  if (FImpl->Handle != nullptr) CloseHandle(FImpl->Handle);
}

void TLocalEvent::Set() {
  if (FImpl->Handle != nullptr) SetEvent(FImpl->Handle);
}

void TLocalEvent::Reset() {
  if (FImpl->Handle != nullptr) ResetEvent(FImpl->Handle);
}

TWaitResult TLocalEvent::Wait(std::uint32_t timeoutMs) {
  if (FImpl->Handle == nullptr) return TWaitResult::Failed;
  return WaitResultOf(WaitForSingleObject(FImpl->Handle, timeoutMs), WAIT_OBJECT_0);
}

std::uintptr_t TLocalEvent::Handle() const {
  return reinterpret_cast<std::uintptr_t>(FImpl->Handle);
}

struct TNamedEvent::TImpl {
  HANDLE Handle = nullptr;
};

TNamedEvent::TNamedEvent() = default;

TNamedEvent::~TNamedEvent() {
  Close(false);
}

bool TNamedEvent::Create(std::string_view name, bool manualReset, bool initialState,
                         bool* existed) {
  Close(false);
  FNotFound = false;
  std::wstring objectName;
  if (!KernelObjectName(name, objectName, FErrorText)) return false;
  // An existing event is opened as it is: its kind and state are the creator's.
  HANDLE handle = CreateEventW(OwnerOnlySecurity(), manualReset ? TRUE : FALSE,
                               initialState ? TRUE : FALSE, objectName.c_str());
  if (handle == nullptr) {
    // ERROR_INVALID_HANDLE: the name belongs to an object of another kind.
    FErrorText = ObjectErrorText("Cannot create the event", name, GetLastError());
    return false;
  }
  if (existed != nullptr) *existed = GetLastError() == ERROR_ALREADY_EXISTS;
  FImpl = std::make_unique<TImpl>(TImpl{handle});
  return true;
}

bool TNamedEvent::Open(std::string_view name) {
  Close(false);
  FNotFound = false;
  std::wstring objectName;
  if (!KernelObjectName(name, objectName, FErrorText)) return false;
  HANDLE handle = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, objectName.c_str());
  if (handle == nullptr) {
    const DWORD code = GetLastError();
    FNotFound = code == ERROR_FILE_NOT_FOUND;
    FErrorText = ObjectErrorText("Cannot open the event", name, code);
    return false;
  }
  FImpl = std::make_unique<TImpl>(TImpl{handle});
  return true;
}

void TNamedEvent::Close(bool removeName) {
  // The event and its name go with the last handle; there is nothing to withdraw.
  (void)removeName;
  if (!FImpl) return;
  CloseHandle(FImpl->Handle);
  FImpl.reset();
}

bool TNamedEvent::IsOpen() const {
  return FImpl != nullptr;
}

bool TNamedEvent::Set() {
  return FImpl && SetEvent(FImpl->Handle) != FALSE;
}

bool TNamedEvent::Reset() {
  return FImpl && ResetEvent(FImpl->Handle) != FALSE;
}

TWaitResult TNamedEvent::Wait(std::uint32_t timeoutMs) {
  if (!FImpl) return TWaitResult::Failed;
  return WaitResultOf(WaitForSingleObject(FImpl->Handle, timeoutMs), WAIT_OBJECT_0);
}

TWaitResult TNamedEvent::WaitOrAbort(TLocalEvent& abort, std::uint32_t timeoutMs) {
  if (!FImpl || abort.FImpl->Handle == nullptr) return TWaitResult::Failed;
  // The abort event comes first: when both are set, the wait ends as aborted and the named event
  // (an auto-reset one keeps its signal) is left for the next wait.
  HANDLE handles[2] = {abort.FImpl->Handle, FImpl->Handle};
  const DWORD result = WaitForMultipleObjects(2, handles, FALSE, timeoutMs);
  if (result == WAIT_OBJECT_0) return TWaitResult::Aborted;
  return WaitResultOf(result, WAIT_OBJECT_0 + 1);
}

std::uintptr_t TNamedEvent::Handle() const {
  return FImpl ? reinterpret_cast<std::uintptr_t>(FImpl->Handle) : 0;
}

} // namespace platform
