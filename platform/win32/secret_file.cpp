// Secret files on Windows: made with a DACL for the current user only; read only from a plain
// file of the user with one name that nobody else may read or write. A link (a reparse point) at
// the name is opened as itself and refused, never followed.
#include "platform/secret_file.h"

#include "platform/win32/object_names.h"

#include <stdexcept>

namespace platform {

using namespace win32;

namespace {

std::runtime_error Failure(const char* what, const std::string& path, DWORD code) {
  return std::runtime_error(std::string(what) + " \"" + path + "\": " + ErrorText(code));
}

// Closes a file handle once. INVALID_HANDLE_VALUE, which CreateFileW returns on failure, is the
// empty state, so a failed open needs no cleanup.
class THandle {
public:
  explicit THandle(HANDLE handle) : FHandle(handle) {}
  ~THandle() {
    if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return FHandle; }
  // Closes early so that the caller sees whether closing worked; the handle is marked empty first,
  // so the destructor does not close it again.
  bool Release() {
    HANDLE handle = FHandle;
    FHandle = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != FALSE;
  }

private:
  HANDLE FHandle;
};

} // namespace

// False means only that the name is already taken, and the existing file is left as it was; every
// other failure throws.
bool CreateSecretFile(const std::string& path, const std::string& content) {
  // CREATE_NEW makes the existence test and the creation one step, and the DACL is there from the
  // start. Share mode 0 keeps other opens out until the content is written.
  THandle file(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, OwnerOnlyFileSecurity(),
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
    throw Failure("Cannot create file", path, error);
  }
  DWORD written = 0;
  const bool ok = WriteFile(file.Get(), content.data(), static_cast<DWORD>(content.size()),
                            &written, nullptr) &&
                  written == content.size();
  const DWORD error = GetLastError();
  // Release comes first in the condition so that the handle is closed on both paths: while it is
  // open with share mode 0, the file could not be deleted. A partly written file is not left
  // behind.
  if (!file.Release() || !ok) {
    DeleteFileW(Widen(path).c_str());
    throw Failure("Cannot write file", path, ok ? GetLastError() : error);
  }
  return true;
}

std::optional<std::string> ReadSecretFile(const std::string& path, std::size_t maxSize) {
  // Sharing for reading only keeps writers and deletion out while the handle is open, so the
  // content cannot change between the checks and the read.
  THandle file(CreateFileW(Widen(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw Failure("Cannot open file", path, error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.Get(), &info))
    throw Failure("Cannot open file", path, GetLastError());
  std::string reason;
  // The checks ask the open handle, not the path, so the file judged is the file read. A reason
  // still empty after the chain lets the read go ahead.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      GetFileType(file.Get()) != FILE_TYPE_DISK)
    reason = "it is not a regular file";
  else if (info.nNumberOfLinks != 1)
    reason = "it has more than one name";
  else
    IsPrivateFile(file.Get(), reason);
  if (!reason.empty())
    throw std::runtime_error("Cannot use file \"" + path +
                             "\": it is not a private file of this user (" + reason + ")");
  // A nonzero high half means at least 4 GiB. The limit itself is allowed: with maxSize 4096, 4096
  // bytes pass and 4097 throw, before any buffer is made.
  if (info.nFileSizeHigh != 0 || info.nFileSizeLow > maxSize)
    throw std::runtime_error("Cannot use file \"" + path + "\": it is larger than expected");
  std::string content(info.nFileSizeLow, '\0');
  DWORD got = 0;
  if (!content.empty() &&
      !ReadFile(file.Get(), content.data(), static_cast<DWORD>(content.size()), &got, nullptr))
    throw Failure("Cannot read file", path, GetLastError());
  content.resize(got);
  return content;
}

} // namespace platform
