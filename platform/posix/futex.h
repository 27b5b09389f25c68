// Futex waits and wakes on 32-bit words, private to a process or shared through a mapping.
// Internal to the posix backend.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::posix {

// Sleeps while *word == expected, at most timeoutMs (WAIT_INFINITE: no bound).
// Returns 0 when woken (or the word differed), ETIMEDOUT, EINTR or another errno.
int FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, std::uint32_t timeoutMs,
              bool shared);
void FutexWake(std::atomic<std::uint32_t>* word, int count, bool shared);

} // namespace platform::posix
