#include "platform/system_info.h"

#include "platform/win32/wide.h"

#include <sddl.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace platform {

namespace {

// A symbol looked up at run time, typed; void (*)() converts to any function pointer without a
// cast-function-type warning.
template <typename TFunction> TFunction SystemFunction(const wchar_t* module, const char* name) {
  // GetModuleHandleW finds only modules already loaded and adds no reference, so there is nothing
  // to free. A missing module or symbol gives null, which the caller must test before calling.
  HMODULE handle = ::GetModuleHandleW(module);
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<TFunction>(reinterpret_cast<void (*)()>(::GetProcAddress(handle, name)));
}

std::vector<std::string> AllArguments() {
  int count = 0;
  // The array and its strings are one allocation, released by the single LocalFree below once each
  // argument has been copied.
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (args == nullptr) return out;
  for (int i = 0; i < count; ++i)
    out.push_back(win32::Narrow(args[i]));
  ::LocalFree(args);
  return out;
}

} // namespace

// RtlGetVersion tells the real version; GetVersionExW answers what the program's manifest claims
// to support.
std::optional<TOsVersion> OsVersion() {
  using TRtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  auto getVersion = SystemFunction<TRtlGetVersion>(L"ntdll.dll", "RtlGetVersion");
  if (getVersion == nullptr) return std::nullopt;
  OSVERSIONINFOEXW info{};
  // The size tells RtlGetVersion which structure it was given; the service pack, suite and product
  // fields belong to the extended one.
  info.dwOSVersionInfoSize = sizeof(info);
  // The result is an NTSTATUS, where 0 is success, not a BOOL.
  if (getVersion(&info) != 0) return std::nullopt;
  TOsVersion version;
  version.Platform = std::to_string(info.dwPlatformId);
  version.Major = static_cast<int>(info.dwMajorVersion);
  version.Minor = static_cast<int>(info.dwMinorVersion);
  version.Build = static_cast<int>(info.dwBuildNumber);
  version.Text = win32::Narrow(info.szCSDVersion);
  version.ServicePackMajor = info.wServicePackMajor;
  version.ServicePackMinor = info.wServicePackMinor;
  version.SuiteMask = info.wSuiteMask;
  version.ProductType = info.wProductType;
  return version;
}

std::optional<TFileVersion> FileVersion(const std::string& path) {
  const std::wstring file = win32::Widen(path);
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::string block(size, '\0');
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return std::nullopt;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root block "\\" holds the fixed version numbers. The pointer returned leads into block,
  // which must stay alive while fixed is used.
  if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
      fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
    return std::nullopt;
  }
  TFileVersion version;
  // Each 32-bit half packs two 16-bit numbers: 0x000A0002 in dwFileVersionMS gives Major 10 and
  // Minor 2.
  version.Major = HIWORD(fixed->dwFileVersionMS);
  version.Minor = LOWORD(fixed->dwFileVersionMS);
  version.Release = HIWORD(fixed->dwFileVersionLS);
  version.Build = LOWORD(fixed->dwFileVersionLS);
  return version;
}

// Tells how this program was built, not what it runs on: a 32-bit build on 64-bit Windows answers
// WIN32.
std::string BuildPlatformName() {
  return sizeof(void*) == 8 ? "WIN64" : "WIN32";
}

std::string ProgramFileExtension() {
  return ".exe";
}

std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> args = AllArguments();
  // The first entry is the program itself; the test keeps erase off an empty list when the command
  // line could not be split.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string CurrentDirectory() {
  const DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return {};
  std::wstring buffer(needed, L'\0');
  const DWORD n = ::GetCurrentDirectoryW(needed, buffer.data());
  // The size query counts the terminator and the successful read does not: C:\Temp gives needed 8
  // and n 7. An n of needed or more means the directory changed to a longer one in between.
  if (n == 0 || n >= needed) return {};
  buffer.resize(n);
  return win32::Narrow(buffer);
}

// The session at the physical console, which can differ from CurrentSessionId, for instance when
// this process runs in a remote desktop session.
std::optional<std::string> ConsoleSessionId() {
  const DWORD id = ::WTSGetActiveConsoleSessionId();
  if (id == 0xFFFFFFFF) return std::nullopt; // no session attached to the console right now
  return std::to_string(id);
}

std::optional<std::string> CurrentSessionId() {
  DWORD id = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &id)) return std::nullopt;
  return std::to_string(id);
}

std::string DefaultSessionId() {
  // The user's SID tells users apart (on a domain, also across machines); the machine's name and
  // the terminal session tell one user's logins apart.
  std::string who;
  HANDLE token = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    wchar_t* text = nullptr;
    if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      who = win32::Narrow(text);
      ::LocalFree(text);
    }
    ::CloseHandle(token);
  }
  if (who.empty()) who = UserName().value_or("");
  const std::string text = who + "|" + ComputerName().value_or("");
  // FNV-1a, 64 bits: a label, not a secret.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("w") + digits + "-" + CurrentSessionId().value_or("0");
}

std::optional<std::string> ComputerName() {
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  // On success size leaves out the terminator, unlike the GetUserNameW count in UserName.
  if (!::GetComputerNameW(buffer, &size) || size == 0) return std::nullopt;
  return win32::Narrow(std::wstring_view(buffer, size));
}

std::optional<std::string> UserName() {
  wchar_t buffer[257] = {}; // UNLEN + 1
  DWORD size = 257;
  if (!::GetUserNameW(buffer, &size) || size <= 1) return std::nullopt;
  return win32::Narrow(std::wstring_view(buffer, size - 1)); // size counts the terminator
}

std::optional<std::string> DesktopName() {
  // A handle from GetThreadDesktop need not be closed.
  HDESK desktop = ::GetThreadDesktop(::GetCurrentThreadId());
  if (desktop == nullptr) return std::nullopt;
  wchar_t buffer[256] = {};
  DWORD needed = 0;
  if (!::GetUserObjectInformationW(desktop, UOI_NAME, buffer, sizeof(buffer), &needed) ||
      buffer[0] == L'\0') {
    return std::nullopt;
  }
  return win32::Narrow(buffer);
}

TLocalTime LocalTimeOf(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  // 100 ns ticks from 1601 to 1970.
  constexpr std::int64_t UNIX_EPOCH_TICKS = 116444736000000000LL;
  const std::int64_t ms = duration_cast<milliseconds>(moment.time_since_epoch()).count();
  // A millisecond is 10,000 ticks of 100 ns, so one second after the 1970 epoch adds 10,000,000.
  const std::uint64_t ticks = static_cast<std::uint64_t>(UNIX_EPOCH_TICKS + ms * 10000);
  FILETIME utc{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME universal{};
  SYSTEMTIME local{};
  TLocalTime out;
  // The null time zone means the one currently set; daylight saving is applied for the given
  // moment, not for today.
  if (!::FileTimeToSystemTime(&utc, &universal) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    return out;
  }
  out.Year = local.wYear;
  out.Month = local.wMonth;
  out.Day = local.wDay;
  out.Hour = local.wHour;
  out.Minute = local.wMinute;
  out.Second = local.wSecond;
  out.Millisecond = local.wMilliseconds;
  out.WeekDay = local.wDayOfWeek;
  static constexpr int DAYS_BEFORE_MONTH[12] = {0,   31,  59,  90,  120, 151,
                                                181, 212, 243, 273, 304, 334};
  const bool leap = (out.Year % 4 == 0 && out.Year % 100 != 0) || out.Year % 400 == 0;
  // YearDay counts from 0. 1 March is 59 + 1 - 1 = 59 in 2023 and 60 in 2024, where the leap day
  // is added; January and February never get it.
  out.YearDay = DAYS_BEFORE_MONTH[out.Month - 1] + out.Day - 1 + (leap && out.Month > 2 ? 1 : 0);
  return out;
}

bool IsDebuggerPresent() {
  // The leading :: is needed: without it the function would call itself.
  return ::IsDebuggerPresent() != 0;
}

} // namespace platform
