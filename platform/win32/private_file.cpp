// Private files on Windows: created with a DACL for the current user only; an existing file is
// used only when it is a plain file of the user with one name that nobody else may read or write.
// A link (a reparse point: symbolic link or junction) at the name is opened as itself and refused,
// never followed. A private folder carries the same DACL; it is held by a lock file inside it that
// its holder keeps open without sharing, which the system closes when the holder dies.
#include "platform/private_file.h"
#include "platform/guid.h"
#include "platform/win32/object_names.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace platform {

using namespace win32;

namespace {

// Returns the exception instead of throwing it, so call sites keep a visible throw. The caller
// passes in the error code, because a later system call may overwrite the thread's last error.
std::runtime_error Failure(const char* what, const std::string& path, DWORD code) {
  return std::runtime_error(std::string(what) + " \"" + path + "\": " + ErrorText(code));
}

// Sole owner of a file handle. The empty state is INVALID_HANDLE_VALUE, which is what CreateFileW
// returns on failure, not null. Copying is disabled because two owners would close the same handle
// twice.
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
    // The member is emptied before the close, so the destructor does not close the handle again
    // even when CloseHandle fails. Call it at most once, on a handle that opened.
    HANDLE handle = FHandle;
    FHandle = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != FALSE;
  }

private:
  HANDLE FHandle;
};

constexpr wchar_t kLockName[] = L"\\.lock";

// The temporary folder without a trailing separator, since callers append their own: "C:\Temp\"
// becomes "C:\Temp". An empty result means that it could not be determined.
std::wstring TempFolder() {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  // On success n is the length without the terminator, at most 260 here. When the buffer is too
  // small, n is the size needed, 262 or more, and the folder stays empty.
  std::wstring folder(buffer, n > 0 && n <= MAX_PATH + 1 ? n : 0);
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/'))
    folder.pop_back();
  return folder;
}

// A folder of this user that nobody else may use, opened as itself (not through a link).
bool IsOwnPrivateFolder(const std::wstring& path) {
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. READ_CONTROL is what
  // IsPrivateFile needs to read the owner and the DACL.
  THandle folder(CreateFileW(
      path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (folder.Get() == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(folder.Get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return false;
  std::string reason;
  return IsPrivateFile(folder.Get(), reason);
}

} // namespace

struct TPrivateFolder::TImpl {
  // The lock handle is also the state: while it is invalid no folder is held, and FPath must not
  // be relied on.
  HANDLE Lock = INVALID_HANDLE_VALUE;
};

TPrivateFolder::TPrivateFolder() : FImpl(std::make_unique<TImpl>()) {}

TPrivateFolder::~TPrivateFolder() {
  Remove();
}

bool TPrivateFolder::Held() const {
  return FImpl->Lock != INVALID_HANDLE_VALUE;
}

// Names are collected first and the folders handled after the search is closed, so deleting does
// not disturb the enumeration. The prefix must be particular to the program, as every real
// directory starting with it is a candidate. The count includes folders that could be deleted only
// in part.
int TPrivateFolder::RemoveLeftovers(const std::string& prefix,
                                    const TLeftoverCheck& leftoverCheck) {
  const std::wstring temp = TempFolder();
  if (temp.empty()) return 0;
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((temp + L"\\" + Widen(prefix) + L"*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
          (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        names.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  int removed = 0;
  for (const std::wstring& name : names) {
    const std::wstring path = temp + L"\\" + name;
    if (!IsOwnPrivateFolder(path)) continue;
    // A live holder keeps its lock file open without sharing: it cannot be deleted then.
    if (!DeleteFileW((path + kLockName).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
      continue;
    // A missing lock file also means an abandoned folder, because the lock is opened
    // delete-on-close and goes with its holder. The callback runs before the deletion, so it can
    // still look at the contents.
    if (leftoverCheck) leftoverCheck(Narrow(path));
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(path), ignored);
    ++removed;
  }
  return removed;
}

// Gives up the folder held so far, clears leftovers, then makes and locks a new one. On return the
// lock is held and FPath names the folder; on an exception nothing is held.
void TPrivateFolder::Create(const std::string& prefix, const TLeftoverCheck& leftoverCheck) {
  Remove();
  RemoveLeftovers(prefix, leftoverCheck);
  const std::wstring temp = TempFolder();
  if (temp.empty()) throw Failure("Cannot make a private folder in", "%TEMP%", GetLastError());
  // Name collisions and failed locks share these 16 attempts; any other failure to create the
  // directory throws at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Takes 36 characters after the first one, which strips the braces from a 38-character "{...}"
    // GUID.
    std::string guid = NewGuidString();
    const std::wstring path = temp + L"\\" + Widen(prefix + guid.substr(1, 36));
    // CreateDirectory fails rather than take an existing name.
    if (!CreateDirectoryW(path.c_str(), OwnerOnlyFileSecurity())) {
      if (GetLastError() == ERROR_ALREADY_EXISTS) continue;
      throw Failure("Cannot make a private folder in", Narrow(temp), GetLastError());
    }
    // Another run's clean-up may take the new folder before the lock exists: then another name.
    HANDLE lock = CreateFileW((path + kLockName).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              OwnerOnlyFileSecurity(), CREATE_NEW,
                              FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (lock == INVALID_HANDLE_VALUE) continue;
    FImpl->Lock = lock;
    FPath = Narrow(path);
    return;
  }
  throw std::runtime_error("Cannot make a private folder in \"" + Narrow(temp) +
                           "\": every new folder was taken away before it could be locked");
}

void TPrivateFolder::Remove() {
  // Makes repeated calls harmless, so Create and the destructor can call this without checking
  // Held.
  if (FImpl->Lock == INVALID_HANDLE_VALUE) return;
  // The lock file goes with its handle (delete on close); then the folder and what is in it.
  CloseHandle(FImpl->Lock);
  FImpl->Lock = INVALID_HANDLE_VALUE;
  std::error_code ignored;
  // Errors are dropped because the destructor comes through here. What remains can be picked up by
  // a later RemoveLeftovers with the same prefix.
  std::filesystem::remove_all(std::filesystem::path(Widen(FPath)), ignored);
  FPath.clear();
}

// CREATE_NEW matters because security attributes apply only to a file being created; an existing
// one would keep its own DACL.
void CreatePrivateFile(const std::string& path) {
  THandle file(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, OwnerOnlyFileSecurity(),
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) throw Failure("Cannot create file", path, GetLastError());
  if (!file.Release()) throw Failure("Cannot create file", path, GetLastError());
}

void AppendToPrivateFile(const std::string& path, const void* data, std::size_t size) {
  // Append access without FILE_WRITE_DATA makes each write land at the current end of the file,
  // even with another writer active. OPEN_ALWAYS may return an existing file, hence the checks
  // below on the opened handle.
  THandle file(CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | READ_CONTROL | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OwnerOnlyFileSecurity(), OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.Get() == INVALID_HANDLE_VALUE) throw Failure("Cannot open file", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.Get(), &info))
    throw Failure("Cannot open file", path, GetLastError());
  // An empty reason is the verdict "private": IsPrivateFile fills it whenever it returns false, so
  // its result is not needed.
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
    // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5. Advancing by written also covers a short write.
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file.Get(), p, chunk, &written, nullptr))
      throw Failure("Cannot write file", path, GetLastError());
    p += written;
    size -= written;
  }
  if (!file.Release()) throw Failure("Cannot write file", path, GetLastError());
}

// --- secrets ------------------------------------------------------------------------------

bool CreateSecretFile(const std::string& path, const std::string& content) {
  // An existing name gives false, not an exception, so the caller can tell that a secret is
  // already there. Sharing is off, so nobody can open the file while it is half written.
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
  // Saved before Release, whose CloseHandle may change the last error.
  const DWORD error = GetLastError();
  // Release comes first in the condition so that the handle is closed even after a failed write;
  // the unshared file could not be deleted otherwise. Deleting it keeps a partial secret from
  // being taken for an existing one.
  if (!file.Release() || !ok) {
    DeleteFileW(Widen(path).c_str());
    throw Failure("Cannot write file", path, ok ? GetLastError() : error);
  }
  return true;
}

// Only a missing file or folder gives nullopt; every other obstacle throws. An empty file gives an
// empty string, so the two cases stay distinct.
std::optional<std::string> ReadSecretFile(const std::string& path, std::size_t maxSize) {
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
  // Checked before the buffer is allocated. A nonzero high part means 4 GiB or more; with maxSize
  // 4096, a file of 4096 bytes passes and one of 4097 is refused.
  if (info.nFileSizeHigh != 0 || info.nFileSizeLow > maxSize)
    throw std::runtime_error("Cannot use file \"" + path + "\": it is larger than expected");
  std::string content(info.nFileSizeLow, '\0');
  DWORD got = 0;
  if (!content.empty() &&
      !ReadFile(file.Get(), content.data(), static_cast<DWORD>(content.size()), &got, nullptr))
    throw Failure("Cannot read file", path, GetLastError());
  // Trims the buffer to the bytes actually read.
  content.resize(got);
  return content;
}

} // namespace platform
