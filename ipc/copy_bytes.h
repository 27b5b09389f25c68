// Copies of payload bytes: packets into and out of the shared-memory ring, encoded and decoded
// messages. glibc's memcpy moves copies from a few KiB up to a few hundred KiB with `rep movsb`
// on processors that announce fast string moves, and on AMD Zen that instruction runs twenty to
// thirty times slower when the destination lies 1 to 31 bytes past the source modulo 64. A
// payload inside an encoded message or a ring block lands at such a distance from a fresh buffer
// about half of the time, so a 4 KiB copy took 1.4 us instead of 50 ns. Pieces of 2 KiB stay
// below the size at which memcpy turns to `rep movsb` and move at full speed at any alignment,
// also on processors without the fault. From 256 KiB on, memcpy streams with non-temporal
// stores instead, which pieces would only slow down.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ostrel {

inline constexpr std::size_t kCopyPiece = 2048;
inline constexpr std::size_t kCopyInPiecesBelow = 256 * 1024;

// Out of line: the compiler then does not follow the loop into a caller's small buffer, whose
// size that path never meets.
[[gnu::noinline]] inline void CopyInPieces(std::uint8_t* to, const std::uint8_t* from,
                                           std::size_t count) {
  while (count > kCopyPiece) {
    std::memcpy(to, from, kCopyPiece);
    to += kCopyPiece;
    from += kCopyPiece;
    count -= kCopyPiece;
  }
  std::memcpy(to, from, count);
}

inline void CopyBytes(void* destination, const void* source, std::size_t count) {
  if (count <= kCopyPiece || count >= kCopyInPiecesBelow) {
    if (count != 0) std::memcpy(destination, source, count);
    return;
  }
  CopyInPieces(static_cast<std::uint8_t*>(destination), static_cast<const std::uint8_t*>(source),
               count);
}

// Appends count bytes to a container of bytes without zero-filling the room first.
template <typename TContainer>
void AppendBytes(TContainer& out, const std::uint8_t* source, std::size_t count) {
  using TValue = typename TContainer::value_type;
  static_assert(sizeof(TValue) == 1);
  if (count <= kCopyPiece || count >= kCopyInPiecesBelow) {
    const auto* from = reinterpret_cast<const TValue*>(source);
    out.insert(out.end(), from, from + count);
    return;
  }
  out.reserve(out.size() + count);
  for (std::size_t at = 0; at < count; at += kCopyPiece) {
    const auto* from = reinterpret_cast<const TValue*>(source + at);
    out.insert(out.end(), from, from + std::min(kCopyPiece, count - at));
  }
}

inline void AssignBytes(std::vector<std::uint8_t>& out, const std::uint8_t* source,
                        std::size_t count) {
  out.clear();
  AppendBytes(out, source, count);
}

inline void AssignBytes(std::string& out, const std::uint8_t* source, std::size_t count) {
  out.clear();
  AppendBytes(out, source, count);
}

} // namespace ostrel
