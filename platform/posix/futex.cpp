/*
 * Makes the futex system call directly. A waiter sleeps only if the word still holds the expected
 * value, so a change made just before the sleep is not missed; a return of 0 does not prove a
 * change, so callers must look at the word again.
 */
#include "platform/posix/futex.h"

#include "platform/named_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace platform::posix {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

int FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, std::uint32_t timeoutMs,
              bool shared) {
  timespec relative{};
  timespec* timeout = nullptr;
  if (timeoutMs != WAIT_INFINITE) {
    relative.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    // The timeout is relative: 1500 ms gives 1 s and 500000000 ns.
    relative.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    timeout = &relative;
  }
  // Private and shared waits are keyed differently, so waiter and waker must pass the same value
  // of shared.
  const int op = shared ? FUTEX_WAIT : (FUTEX_WAIT | FUTEX_PRIVATE_FLAG);
  long rc = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, expected, timeout,
                      nullptr, 0);
  if (rc == 0) return 0;
  if (errno == EAGAIN) return 0;
  return errno;
}

void FutexWake(std::atomic<std::uint32_t>* word, int count, bool shared) {
  const int op = shared ? FUTEX_WAKE : (FUTEX_WAKE | FUTEX_PRIVATE_FLAG);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, count, nullptr, nullptr, 0);
}

} // namespace platform::posix
