// Named mappings on Windows: pagefile-backed sections (CreateFileMappingW / OpenFileMappingW) with
// the owner-only security of every named object, mapped whole with MapViewOfFile.
#include "platform/named_mapping.h"
#include "platform/win32/object_names.h"

namespace platform {

using namespace win32;

struct TNamedMapping::TImpl {
  HANDLE Section = nullptr;
  void* View = nullptr;
  std::size_t Size = 0;
};

TNamedMapping::TNamedMapping() = default;

TNamedMapping::~TNamedMapping() {
  Close(false);
}

namespace {

// Size of the section behind a view of all of it, rounded up to whole pages as Windows keeps it.
std::size_t SectionSize(HANDLE section) {
  void* whole = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
  if (whole == nullptr) return 0;
  MEMORY_BASIC_INFORMATION info{};
  const std::size_t size = VirtualQuery(whole, &info, sizeof(info)) != 0 ? info.RegionSize : 0;
  UnmapViewOfFile(whole);
  return size;
}

// A read-write view of the first size bytes; on failure the section is closed and error says why.
void* MapOrClose(HANDLE section, std::string_view name, std::size_t size, std::string& error) {
  void* view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) {
    error = ObjectErrorText("Cannot map the mapping", name, GetLastError());
    CloseHandle(section);
  }
  return view;
}

} // namespace

bool TNamedMapping::Create(std::string_view name, std::size_t size, bool* existed) {
  Close(false);
  FNotFound = false;
  FMapFailed = false;
  std::wstring objectName;
  if (!KernelObjectName(name, objectName, FErrorText)) return false;
  const auto size64 = static_cast<std::uint64_t>(size);
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, OwnerOnlySecurity(), PAGE_READWRITE,
                                      static_cast<DWORD>(size64 >> 32),
                                      static_cast<DWORD>(size64 & 0xFFFFFFFFu), objectName.c_str());
  if (section == nullptr) {
    FErrorText = ObjectErrorText("Cannot create the mapping", name, GetLastError());
    return false;
  }
  const bool opened = GetLastError() == ERROR_ALREADY_EXISTS;
  // A section lives while anybody has a handle to it and cannot be resized or renamed, so an
  // existing one that is too small cannot be replaced as long as its holders keep it.
  if (opened && SectionSize(section) < size) {
    CloseHandle(section);
    FErrorText =
        "the mapping \"" + std::string(name) + "\" exists with a smaller size and is still in use";
    FMapFailed = true;
    return false;
  }
  void* view = MapOrClose(section, name, size, FErrorText);
  if (view == nullptr) {
    FMapFailed = true;
    return false;
  }
  FImpl = std::make_unique<TImpl>(TImpl{section, view, size});
  if (existed != nullptr) *existed = opened;
  return true;
}

bool TNamedMapping::Open(std::string_view name, std::size_t size) {
  Close(false);
  FNotFound = false;
  FMapFailed = false;
  std::wstring objectName;
  if (!KernelObjectName(name, objectName, FErrorText)) return false;
  HANDLE section = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, objectName.c_str());
  if (section == nullptr) {
    const DWORD code = GetLastError();
    FNotFound = code == ERROR_FILE_NOT_FOUND;
    FErrorText = ObjectErrorText("Cannot open the mapping", name, code);
    return false;
  }
  // MapViewOfFile refuses a view larger than the section.
  void* view = MapOrClose(section, name, size, FErrorText);
  if (view == nullptr) {
    FMapFailed = true;
    return false;
  }
  FImpl = std::make_unique<TImpl>(TImpl{section, view, size});
  return true;
}

void TNamedMapping::Close(bool removeName) {
  // The section and its name go with the last handle; there is nothing to withdraw.
  (void)removeName;
  if (!FImpl) return;
  UnmapViewOfFile(FImpl->View);
  CloseHandle(FImpl->Section);
  FImpl.reset();
}

bool TNamedMapping::IsOpen() const {
  return FImpl != nullptr;
}

void* TNamedMapping::Data() const {
  return FImpl ? FImpl->View : nullptr;
}

std::size_t TNamedMapping::Size() const {
  return FImpl ? FImpl->Size : 0;
}

bool TNamedMapping::Damaged() const {
  // A pagefile-backed section keeps its size for its whole life: nobody can cut it short.
  return false;
}

} // namespace platform
