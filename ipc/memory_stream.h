// A growable block of bytes with a read/write position: packet payloads and serialised calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ostrel {

class TMemoryStream {
public:
  std::size_t Size() const { return FData.size(); }
  std::size_t Position() const { return FPosition; }
  void SetPosition(std::size_t position) {
    FPosition = position < FData.size() ? position : FData.size();
  }
  const std::uint8_t* Memory() const { return FData.data(); }
  std::uint8_t* Memory() { return FData.data(); }

  // Writes at the position, growing the stream as needed.
  void Write(const void* buffer, std::size_t count) {
    if (count == 0) return;
    if (FPosition + count > FData.size()) FData.resize(FPosition + count);
    std::memcpy(FData.data() + FPosition, buffer, count);
    FPosition += count;
  }
  // Reads at most count bytes from the position; returns how many were read.
  std::size_t Read(void* buffer, std::size_t count) {
    const std::size_t available = FData.size() - FPosition;
    if (count > available) count = available;
    if (count > 0) std::memcpy(buffer, FData.data() + FPosition, count);
    FPosition += count;
    return count;
  }
  void Clear() {
    FData.clear();
    FPosition = 0;
  }
  void Reserve(std::size_t size) { FData.reserve(size); }

private:
  std::vector<std::uint8_t> FData;
  std::size_t FPosition = 0;
};

} // namespace ostrel
