/*
 * Builds an upper-case GUID string in braces, 38 characters long, from 16 random bytes.
 */
#include "platform/guid.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace platform {

std::string NewGuidString() {
  std::uint8_t b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // After a short or failed read, all 16 bytes are drawn again, including those already received.
  if (got < sizeof b) {
    std::random_device device;
    for (auto& byte : b)
      byte = static_cast<std::uint8_t>(device());
  }
  // Only the top bits are forced: 0xAB here becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40); // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80); // variant 1
  char text[40];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

} // namespace platform
