/*
 * Gives a named block of memory that processes share through a mapped object file. Create and Open
 * both resolve the name to a path, obtain a checked descriptor and hand it to MapAndKeep, which
 * alone fills FImpl. Either call first closes whatever was open, so a failure leaves the object
 * closed.
 */
#include "platform/named_mapping.h"

#include "platform/posix/object_files.h"

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

using namespace posix;

struct TNamedMapping::TImpl {
  TObjectPath Path;
  // Lets removal delete the file only if the name still refers to this very one.
  TFileId Id;
  void* View = nullptr;
  std::size_t Size = 0;
  // Null when the view got no guard slot.
  const std::atomic<bool>* DamageFlag = nullptr;
};

TNamedMapping::TNamedMapping() = default;
TNamedMapping::~TNamedMapping() {
  Close(false);
}

bool TNamedMapping::Create(std::string_view name, std::size_t size, bool* existed) {
  Close(false);
  FNotFound = false;
  FMapFailed = false;
  auto impl = std::make_unique<TImpl>();
  if (!ResolveObjectPath(name, TObjectKind::Mapping, impl->Path, FErrorText)) return false;
  // Two rounds at most: an object of another size left from an earlier run is replaced once.
  for (int round = 0; round < 2; ++round) {
    bool created = false;
    int fd = CreateObjectFile(impl->Path, size, {}, created, impl->Id, FErrorText, FNotFound);
    if (fd < 0) return false;
    // Create wants the exact size, whereas Open accepts a larger file. Asked for 8192 bytes and
    // finding 4096, it removes the old name and the second round makes a new file.
    if (!created && ObjectFileSize(fd) != static_cast<long long>(size)) {
      ::close(fd);
      RemoveObjectFile(impl->Path, impl->Id);
      continue;
    }
    if (existed != nullptr) *existed = !created;
    return MapAndKeep(std::move(impl), fd, size);
  }
  FErrorText = "the mapping of this name keeps changing size";
  return false;
}

bool TNamedMapping::Open(std::string_view name, std::size_t size) {
  Close(false);
  FNotFound = false;
  FMapFailed = false;
  auto impl = std::make_unique<TImpl>();
  if (!ResolveObjectPath(name, TObjectKind::Mapping, impl->Path, FErrorText)) return false;
  int fd = OpenObjectFile(impl->Path, impl->Id, FErrorText, FNotFound);
  if (fd < 0) return false;
  if (ObjectFileSize(fd) < static_cast<long long>(size)) {
    ::close(fd);
    FErrorText = "the mapping is smaller than " + std::to_string(size) + " bytes";
    FMapFailed = true;
    return false;
  }
  return MapAndKeep(std::move(impl), fd, size);
}

bool TNamedMapping::MapAndKeep(std::unique_ptr<TImpl> impl, int fd, std::size_t size) {
  // The mapping outlives its descriptor, so fd is closed on success and failure alike.
  impl->View = MapShared(fd, size, FErrorText);
  ::close(fd);
  if (impl->View == nullptr) {
    FMapFailed = true;
    return false;
  }
  impl->Size = size;
  impl->DamageFlag = ViewDamageFlag(impl->View);
  FImpl = std::move(impl);
  return true;
}

// Removing the name does not disturb processes that still have the file mapped.
void TNamedMapping::Close(bool removeName) {
  if (!FImpl) return;
  if (FImpl->View != nullptr) UnmapShared(FImpl->View, FImpl->Size);
  if (removeName)
    RemoveObjectFile(FImpl->Path, FImpl->Id);
  else
    ForgetObject(FImpl->Path, FImpl->Id);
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
// Turns true once the file shrank under the view and a touch beyond its end was answered with
// private zero-filled memory, which peers no longer share.
bool TNamedMapping::Damaged() const {
  return FImpl != nullptr && FImpl->DamageFlag != nullptr &&
         FImpl->DamageFlag->load(std::memory_order_acquire);
}

} // namespace platform
