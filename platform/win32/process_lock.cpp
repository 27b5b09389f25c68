// The writers' lock on Windows is a named mutex (CreateMutexW, owner-only security). The kernel
// hands a mutex whose owner died to the next waiter as "abandoned" (WAIT_ABANDONED), which is the
// "previous owner died in the middle of a packet" the IPC writer repairs.
//
// The mutex is named after the mapping with "_lock" added: mappings, events and mutexes share one
// namespace on Windows, so the mapping's own name cannot be taken twice.
#include "platform/process_lock.h"
#include "platform/win32/object_names.h"

namespace platform {

using namespace win32;

struct TProcessLock::TImpl {
  HANDLE Mutex = nullptr;
};

TProcessLock::TProcessLock() = default;

TProcessLock::~TProcessLock() {
  Close(false);
}

bool TProcessLock::Open(std::string_view name, bool create) {
  Close(false);
  std::wstring objectName;
  if (!KernelObjectName(std::string(name) + "_lock", objectName, FErrorText)) return false;
  HANDLE mutex = create ? CreateMutexW(OwnerOnlySecurity(), FALSE, objectName.c_str())
                        : OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, objectName.c_str());
  if (mutex == nullptr) {
    FErrorText = ObjectErrorText("Cannot open the lock", name, GetLastError());
    return false;
  }
  FImpl = std::make_unique<TImpl>(TImpl{mutex});
  return true;
}

void TProcessLock::Close(bool removeName) {
  // The mutex and its name go with the last handle; there is nothing to withdraw.
  (void)removeName;
  if (!FImpl) return;
  CloseHandle(FImpl->Mutex);
  FImpl.reset();
}

bool TProcessLock::IsOpen() const {
  return FImpl != nullptr;
}

TLockResult TProcessLock::Acquire(std::uint32_t timeoutMs) {
  if (!FImpl) {
    FErrorText = "the lock is not open";
    return TLockResult::Failed;
  }
  switch (WaitForSingleObject(FImpl->Mutex, timeoutMs)) {
  case WAIT_OBJECT_0:
    return TLockResult::Acquired;
  case WAIT_ABANDONED:
    return TLockResult::AcquiredOwnerDied;
  case WAIT_TIMEOUT:
    return TLockResult::Timeout;
  default:
    FErrorText = win32::ErrorText(GetLastError());
    return TLockResult::Failed;
  }
}

void TProcessLock::Release() {
  if (FImpl) ReleaseMutex(FImpl->Mutex);
}

} // namespace platform
