// A growable block of bytes with a read/write position: packet payloads and serialised calls.
// Growing does not clear the new bytes: they are written at once.
#pragma once

#include "ipc/copy_bytes.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace ostrel {

class TMemoryStream {
public:
  TMemoryStream() = default;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;
  TMemoryStream(TMemoryStream&&) noexcept = default;
  TMemoryStream& operator=(TMemoryStream&&) noexcept = default;

  std::size_t Size() const { return FSize; }
  std::size_t Capacity() const { return FCapacity; }
  std::size_t Position() const { return FPosition; }
  void SetPosition(std::size_t position) { FPosition = position < FSize ? position : FSize; }
  const std::uint8_t* Memory() const { return FData.get(); }
  std::uint8_t* Memory() { return FData.get(); }

  // Writes at the position, growing the stream as needed.
  void Write(const void* buffer, std::size_t count) {
    if (count == 0) return;
    if (FPosition + count > FCapacity) Grow(FPosition + count);
    CopyBytes(FData.get() + FPosition, buffer, count);
    FPosition += count;
    if (FPosition > FSize) FSize = FPosition;
  }
  // Reads at most count bytes from the position; returns how many were read.
  std::size_t Read(void* buffer, std::size_t count) {
    const std::size_t available = FSize - FPosition;
    if (count > available) count = available;
    CopyBytes(buffer, FData.get() + FPosition, count);
    FPosition += count;
    return count;
  }
  // Empties the stream; the memory is kept for the next content.
  void Clear() {
    FSize = 0;
    FPosition = 0;
  }
  void Reserve(std::size_t size) {
    if (size > FCapacity) Grow(size);
  }

private:
  void Grow(std::size_t needed) {
    std::size_t capacity = FCapacity < 256 ? 256 : FCapacity;
    while (capacity < needed)
      capacity *= 2;
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[capacity]);
    CopyBytes(data.get(), FData.get(), FSize);
    FData = std::move(data);
    FCapacity = capacity;
  }

  std::unique_ptr<std::uint8_t[]> FData;
  std::size_t FSize = 0;
  std::size_t FCapacity = 0;
  std::size_t FPosition = 0;
};

} // namespace ostrel
