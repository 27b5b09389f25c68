// Private files on Windows: created with a DACL for the current user only; an existing file is
// used only when it is a plain file of the user with one name that nobody else may read or write.
// A link (a reparse point: symbolic link or junction) at the name is opened as itself and refused,
// never followed.
#include "platform/private_file.h"
#include "platform/win32/object_names.h"

#include <stdexcept>

namespace platform {

using namespace win32;

namespace {

std::runtime_error Failure(const char* what, const std::string& path, DWORD code) {
  return std::runtime_error(std::string(what) + " \"" + path + "\": " + ErrorText(code));
}

class THandle {
public:
  explicit THandle(HANDLE handle) : FHandle(handle) {}
  ~THandle() {
    if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return FHandle; }
  // CloseHandle reports write-back failures of some file systems (network shares, quotas).
  bool Release() {
    HANDLE handle = FHandle;
    FHandle = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != FALSE;
  }

private:
  HANDLE FHandle;
};

} // namespace

void AppendToPrivateFile(const std::string& path, const void* data, std::size_t size) {
  THandle file(CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | READ_CONTROL | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OwnerOnlyFileSecurity(), OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) throw Failure("Cannot open file", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.Get(), &info))
    throw Failure("Cannot open file", path, GetLastError());
  std::string reason;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      GetFileType(file.Get()) != FILE_TYPE_DISK)
    reason = "it is not a regular file";
  else if (info.nNumberOfLinks != 1)
    reason = "it has more than one name";
  else
    IsPrivateFile(file.Get(), reason);
  if (!reason.empty())
    throw std::runtime_error("Cannot open file \"" + path +
                             "\": it is not a private file of this user (" + reason + ")");
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file.Get(), p, chunk, &written, nullptr))
      throw Failure("Cannot write file", path, GetLastError());
    p += written;
    size -= written;
  }
  if (!file.Release()) throw Failure("Cannot write file", path, GetLastError());
}

} // namespace platform
