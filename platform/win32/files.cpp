// File facts and append-only output on Windows, through the wide (UTF-16) file calls.
#include "platform/files.h"
#include "platform/win32/object_names.h"

#include <fcntl.h>
#include <io.h>
#include <shlobj.h>

#include <stdexcept>

namespace platform {

using namespace win32;

namespace {

// FILETIME counts 100 ns since 1 January 1601; the facts count nanoseconds since 1970.
constexpr std::int64_t EPOCH_DIFFERENCE_100NS = 116444736000000000LL;

std::int64_t Nanoseconds(const FILETIME& time) {
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  if (ticks == 0) return 0; // a time the file system does not keep
  return (ticks - EPOCH_DIFFERENCE_100NS) * 100;
}

FILETIME FileTime(std::int64_t nanoseconds) {
  const auto ticks = static_cast<std::uint64_t>(nanoseconds / 100 + EPOCH_DIFFERENCE_100NS);
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

std::runtime_error Failure(const char* what, const std::string& path, DWORD code) {
  return std::runtime_error(std::string(what) + " " + path + ": " + ErrorText(code));
}

} // namespace

TFileFacts FileFacts(const std::string& path) {
  TFileFacts facts;
  // Opened for its attributes only, sharing everything, so a file another process writes or
  // deletes at the moment is still looked at; a folder needs FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE file = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return facts;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(file, &info)) {
    facts.Exists = true;
    facts.Size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts.Attributes = info.dwFileAttributes;
    facts.WriteTime = Nanoseconds(info.ftLastWriteTime);
    facts.AccessTime = Nanoseconds(info.ftLastAccessTime);
    facts.CreationTime = Nanoseconds(info.ftCreationTime);
    facts.Identity =
        ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) ^
        (static_cast<std::uint64_t>(info.dwVolumeSerialNumber) << 32);
  }
  CloseHandle(file);
  return facts;
}

bool SetFileTimes(const std::string& path, std::int64_t accessTime, std::int64_t writeTime) {
  HANDLE file = CreateFileW(Widen(path).c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const FILETIME access = FileTime(accessTime);
  const FILETIME write = FileTime(writeTime);
  // A null time leaves that time as it is.
  const bool ok = SetFileTime(file, nullptr, accessTime < 0 ? nullptr : &access,
                              writeTime < 0 ? nullptr : &write) != FALSE;
  CloseHandle(file);
  return ok;
}

bool SameFileName(const std::string& a, const std::string& b) {
  // Windows file names compare without regard to case, as the file system compares them.
  const std::wstring wa = Widen(a);
  const std::wstring wb = Widen(b);
  return CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

std::string ShellFolderPath(int csidl) {
  if (csidl == 0) return {};
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder))) return {};
  return Narrow(folder) + "\\";
}

TAppendFile::~TAppendFile() {
  Close();
}

void TAppendFile::Open(const std::string& path) {
  Close();
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file in one
  // step, also while another process appends to it. A new file is its owner's only.
  HANDLE file = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            OwnerOnlyFileSecurity(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Failure("Cannot open", path, GetLastError());
  LARGE_INTEGER size{};
  FSize = GetFileSizeEx(file, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  // The handle is kept as a C runtime descriptor, the form the header keeps for both systems.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    throw std::runtime_error("Cannot open " + path + ": no descriptor left");
  }
  FHandle = fd;
}

void TAppendFile::Write(const void* data, std::size_t size) {
  if (FHandle < 0) throw std::runtime_error("Write to a closed file");
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(FHandle));
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, p, chunk, &written, nullptr))
      throw std::runtime_error("Cannot write: " + ErrorText(GetLastError()));
    p += written;
    size -= written;
    FSize += written;
  }
}

void TAppendFile::Close() {
  if (FHandle >= 0) _close(FHandle);
  FHandle = -1;
  FSize = 0;
}

} // namespace platform
