// Named shared-memory mappings: a block of memory that processes of one user reach by name.
// Names follow the kernel-object naming of the system: a "Global\" prefix selects the
// machine-wide namespace, anything else (or "Local\") the namespace of the user's login session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class TNamedMapping {
public:
  TNamedMapping();
  ~TNamedMapping();
  TNamedMapping(const TNamedMapping&) = delete;
  TNamedMapping& operator=(const TNamedMapping&) = delete;

  // Creates the mapping zero-filled, or opens the existing one of this name. An existing mapping
  // of another size is left to whoever still holds it and replaced by a new one under the name.
  // `existed` tells which case happened. Returns false with ErrorText() on failure.
  bool Create(std::string_view name, std::size_t size, bool* existed = nullptr);
  // Opens an existing mapping and maps `size` bytes of it; fails if there is none or it is
  // smaller than that.
  bool Open(std::string_view name, std::size_t size);
  // Unmaps. With removeName the name is withdrawn too (the creator's duty), so that the next
  // Create under it makes a new object; processes that still map the old one keep it.
  void Close(bool removeName);

  bool IsOpen() const;
  void* Data() const;
  std::size_t Size() const;
  // True when another process shrank the object under the view: touching the part that was cut
  // off finds zeros in memory of this process only (it does not end the process), and the view
  // no longer carries anything between the processes.
  bool Damaged() const;
  const std::string& ErrorText() const { return FErrorText; }
  // True when the last failure was "no object of this name".
  bool NotFound() const { return FNotFound; }
  // True when the last failure was that an existing object could not be mapped.
  bool MapFailed() const { return FMapFailed; }

private:
  struct TImpl;
  // Maps the object open at fd (and closes fd); on success the mapping is this object's.
  bool MapAndKeep(std::unique_ptr<TImpl> impl, int fd, std::size_t size);
  std::unique_ptr<TImpl> FImpl;
  std::string FErrorText;
  bool FNotFound = false;
  bool FMapFailed = false;
};

} // namespace platform
