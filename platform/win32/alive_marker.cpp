// Markers on Windows are named kernel objects whose existence is the message: the kernel destroys
// an object with its last handle, also when the holder is killed, so a dead holder's marker is
// gone at once and nothing is left to withdraw.
//
// A holder keeps a manual-reset event, created signalled, under the name: that is the listen
// signal of an IPC server as Windows peers look for it (OpenEventW). Whether a marker exists is
// asked with OpenEventW too, and an object of another kind under the name counts as well: the
// gateway connector marks itself running with a mutex.
#include "platform/alive_marker.h"
#include "platform/win32/object_names.h"

namespace platform {

using namespace win32;

struct TAliveMarker::TImpl {
  HANDLE Handle = nullptr;
};

TAliveMarker::TAliveMarker() = default;

TAliveMarker::~TAliveMarker() {
  Release();
}

bool TAliveMarker::Hold(std::string_view name, bool* alreadyHeld) {
  Release();
  std::wstring objectName;
  if (!KernelObjectName(name, objectName, FErrorText)) return false;
  HANDLE handle = CreateEventW(OwnerOnlySecurity(), TRUE, TRUE, objectName.c_str());
  if (handle == nullptr) {
    FErrorText = ObjectErrorText("Cannot hold the marker", name, GetLastError());
    return false;
  }
  if (alreadyHeld != nullptr) *alreadyHeld = GetLastError() == ERROR_ALREADY_EXISTS;
  FImpl = std::make_unique<TImpl>(TImpl{handle});
  return true;
}

void TAliveMarker::Release() {
  if (!FImpl) return;
  CloseHandle(FImpl->Handle);
  FImpl.reset();
}

bool TAliveMarker::Held() const {
  return FImpl != nullptr;
}

bool TAliveMarker::Exists(std::string_view name) {
  std::wstring objectName;
  std::string error;
  if (!KernelObjectName(name, objectName, error)) return false;
  HANDLE handle = OpenEventW(SYNCHRONIZE, FALSE, objectName.c_str());
  if (handle != nullptr) {
    CloseHandle(handle);
    return true;
  }
  switch (GetLastError()) {
  case ERROR_INVALID_HANDLE: // an object of another kind (a mutex) holds the name
  case ERROR_ACCESS_DENIED:  // an object we may not open, which exists all the same
    return true;
  default: // ERROR_FILE_NOT_FOUND, or a namespace that does not exist
    return false;
  }
}

bool TAliveMarker::Withdraw(std::string_view name) {
  // A marker without holders no longer exists; there is never a file to remove.
  (void)name;
  return false;
}

struct TAliveProbe::TImpl {};

TAliveProbe::TAliveProbe(std::string name) : FName(std::move(name)) {}

TAliveProbe::~TAliveProbe() = default;

bool TAliveProbe::Exists() {
  // Keeping a handle between the questions would keep the marker itself alive; each question
  // opens and closes one.
  return TAliveMarker::Exists(FName);
}

} // namespace platform
