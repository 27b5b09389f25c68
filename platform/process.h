// Facts about the running process and thread that the runtime and the logs report.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

namespace platform {

std::uint32_t CurrentProcessId();
// Kernel thread id: stable for the life of the thread, what a deadlock report names.
std::uint32_t CurrentThreadId();

// Full path of the shared object or program that contains `address`; empty if unknown.
std::string ModulePathOf(const void* address);
// Full path of the running program (the real file, not argv[0]).
std::string ProgramPath();

// Resource figures of trace scopes.
std::int64_t HeapBytesInUse();
std::int64_t OpenHandleCount();

// Readable name of a type, without namespaces ("pylox::TChannel" -> "TChannel").
std::string ShortTypeName(const std::type_info& type);

} // namespace platform
