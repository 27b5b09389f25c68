// Benchmark helper: the Unix-socket side of the baselines. Messages on a stream socket are a
// 4-byte kind, a 4-byte length and the payload.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace benchsupport {

inline bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool ReadAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool SendMessage(int fd, std::uint32_t kind, const void* data, std::uint32_t size) {
  const std::uint32_t head[2] = {kind, size};
  return WriteAll(fd, head, sizeof head) && (size == 0 || WriteAll(fd, data, size));
}

inline bool ReceiveMessage(int fd, std::uint32_t& kind, std::vector<std::uint8_t>& data) {
  std::uint32_t head[2];
  if (!ReadAll(fd, head, sizeof head)) return false;
  kind = head[0];
  data.resize(head[1]);
  return head[1] == 0 || ReadAll(fd, data.data(), head[1]);
}

} // namespace benchsupport
