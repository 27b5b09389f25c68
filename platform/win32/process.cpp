#include "platform/process.h"

#include "platform/win32/wide.h"

#include <psapi.h>

namespace platform {

namespace {

// GetModuleFileNameW truncates silently; the buffer grows until the whole path fits.
std::string ModuleFileName(HMODULE module) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return win32::Narrow(buffer);
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

} // namespace

std::uint32_t CurrentProcessId() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

std::uint32_t CurrentThreadId() {
  return static_cast<std::uint32_t>(::GetCurrentThreadId());
}

std::string ModulePathOf(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
    return {};
  }
  return ModuleFileName(module);
}

std::string ProgramPath() {
  return ModuleFileName(nullptr);
}

// The process's private committed bytes: the heap and whatever else the process allocated. A
// walk of every heap would give the heap alone but costs far too much for a trace scope.
std::int64_t HeapBytesInUse() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters))) {
    return 0;
  }
  return static_cast<std::int64_t>(counters.PrivateUsage);
}

std::int64_t OpenHandleCount() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) return 0;
  return static_cast<std::int64_t>(count);
}

} // namespace platform
