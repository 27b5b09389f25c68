#include "platform/program_start.h"

#include "platform/win32/wide.h"

#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace platform {

namespace {

// One argument quoted so that the started program's CommandLineToArgvW (and the C runtime's
// splitter) gives back exactly this text: no argument can add another or end the list early.
std::wstring QuotedArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each one is doubled and the quote
    // escaped.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Before the closing quote every backslash is doubled so that none escapes it.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// The file must exist and not be a folder.
bool CheckProgram(const std::string& path, std::string* error) {
  const DWORD attributes = ::GetFileAttributesW(win32::Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (error) *error = path + ": " + win32::ErrorText(::GetLastError());
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (error) *error = path + ": is a folder";
    return false;
  }
  return true;
}

} // namespace

void ReapStartedPrograms() {
  // Nothing to collect: a Windows process leaves no zombie, and the shell start keeps no handle.
}

// The shell's "open" of a hidden window, not waited for. The file is checked first so that a
// missing program is reported to the caller instead of in the shell's error box.
bool StartDetachedProgram(const std::string& path, const std::vector<std::string>& args,
                          std::string* error) {
  if (!CheckProgram(path, error)) return false;
  const std::wstring file = win32::Widen(path);
  std::wstring parameters;
  for (const std::string& arg : args) {
    if (!parameters.empty()) parameters += L' ';
    parameters += QuotedArgument(win32::Widen(arg));
  }
  HINSTANCE result =
      ::ShellExecuteW(nullptr, L"open", file.c_str(),
                      parameters.empty() ? nullptr : parameters.c_str(), nullptr, SW_HIDE);
  // Values above 32 mean success; the others are the shell's error codes.
  const auto code = reinterpret_cast<INT_PTR>(result);
  if (code <= 32) {
    if (error) *error = path + ": the shell could not start it (code " + std::to_string(code) + ")";
    return false;
  }
  return true;
}

namespace {

class THandle {
public:
  explicit THandle(HANDLE handle = nullptr) : FHandle(handle) {}
  ~THandle() { Close(); }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Get() const { return FHandle; }
  HANDLE* Out() { return &FHandle; }
  bool Valid() const { return FHandle != nullptr && FHandle != INVALID_HANDLE_VALUE; }
  void Close() {
    if (Valid()) ::CloseHandle(FHandle);
    FHandle = nullptr;
  }

private:
  HANDLE FHandle;
};

// Reads what the pipe holds without waiting, keeping at most `keep` bytes in total. False once
// the pipe is broken (every writer gone).
bool DrainInto(HANDLE pipe, std::string& kept, std::size_t keep) {
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    char buffer[4096];
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr))
      return false;
    kept.append(buffer, std::min<std::size_t>(got, keep - std::min(keep, kept.size())));
  }
}

// User-mode processor time of a process, in 100 ns units.
std::uint64_t UserTime(HANDLE process) {
  FILETIME created{}, ended{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &ended, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(user.dwHighDateTime) << 32) | user.dwLowDateTime;
}

} // namespace

// The program starts suspended, joins a job object that carries the limits, and only then runs:
// no instruction of it runs outside the bounds. The job is closed with the last handle, which
// kills whatever is still in it (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE), so nothing outlives a
// caller that ends in between.
TProgramRun RunLimitedProgram(const std::string& path, const std::vector<std::string>& args,
                              const TProgramLimits& limits) {
  TProgramRun run;
  if (!CheckProgram(path, &run.Detail)) return run;
  const auto failed = [&](const char* what) {
    run.Detail = path + ": " + what + ": " + win32::ErrorText(::GetLastError());
    return run;
  };

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  THandle errorRead, errorWrite;
  if (!::CreatePipe(errorRead.Out(), errorWrite.Out(), &inheritable, 0)) return failed("pipe");
  ::SetHandleInformation(errorRead.Get(), HANDLE_FLAG_INHERIT, 0);
  THandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                            nullptr));
  if (!nul.Valid()) return failed("NUL");

  // Only these two handles are inherited, whatever else of the caller is marked inheritable.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributeBytes(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return failed("attributes");
  HANDLE inherited[2] = {nul.Get(), errorWrite.Get()};
  const bool listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  inherited, sizeof inherited, nullptr, nullptr);
  STARTUPINFOEXW start{};
  start.StartupInfo.cb = sizeof start;
  start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  start.StartupInfo.hStdInput = nul.Get();
  start.StartupInfo.hStdOutput = nul.Get();
  start.StartupInfo.hStdError = errorWrite.Get();
  start.lpAttributeList = attributes;

  THandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.Valid()) {
    ::DeleteProcThreadAttributeList(attributes);
    return failed("job object");
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION bounds{};
  bounds.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (limits.MemoryBytes > 0) {
    bounds.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    bounds.ProcessMemoryLimit =
        static_cast<SIZE_T>(std::min<std::uint64_t>(limits.MemoryBytes, SIZE_MAX));
  }
  if (limits.CpuSeconds > 0) {
    bounds.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_TIME;
    bounds.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart =
        static_cast<LONGLONG>(limits.CpuSeconds) * 10'000'000;
  }
  if (!::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &bounds,
                                 sizeof bounds)) {
    ::DeleteProcThreadAttributeList(attributes);
    return failed("job limits");
  }

  std::wstring commandLine = QuotedArgument(win32::Widen(path));
  for (const std::string& arg : args)
    commandLine += L' ' + QuotedArgument(win32::Widen(arg));
  PROCESS_INFORMATION process{};
  const BOOL created =
      listed &&
      ::CreateProcessW(win32::Widen(path).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                       nullptr, &start.StartupInfo, &process);
  ::DeleteProcThreadAttributeList(attributes);
  if (!created) return failed("CreateProcess");
  THandle child(process.hProcess), thread(process.hThread);
  errorWrite.Close();
  nul.Close();
  if (!::AssignProcessToJobObject(job.Get(), child.Get())) {
    ::TerminateProcess(child.Get(), 1);
    return failed("job object");
  }
  ::ResumeThread(thread.Get());
  thread.Close();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.WallSeconds);
  bool errorOpen = true, killed = false;
  for (;;) {
    // Its standard error is read while it runs, so that a program that writes much never blocks
    // on a full pipe; the wait wakes every 10 ms for the pipe and the clock.
    const DWORD waited = ::WaitForSingleObject(child.Get(), 10);
    if (errorOpen) errorOpen = DrainInto(errorRead.Get(), run.ErrorOutput, limits.ErrorOutputBytes);
    if (waited != WAIT_TIMEOUT) break;
    if (!killed && limits.WallSeconds > 0 && std::chrono::steady_clock::now() >= deadline) {
      ::TerminateJobObject(job.Get(), 1);
      killed = true;
    }
  }
  if (errorOpen) DrainInto(errorRead.Get(), run.ErrorOutput, limits.ErrorOutputBytes);

  DWORD code = 0;
  ::GetExitCodeProcess(child.Get(), &code);
  if (killed) {
    run.End = TProgramEnd::WallTimeLimit;
  } else if (limits.CpuSeconds > 0 &&
             UserTime(child.Get()) >= static_cast<std::uint64_t>(limits.CpuSeconds) * 10'000'000) {
    // The job ended it at its user-time limit.
    run.End = TProgramEnd::CpuTimeLimit;
  } else if (code >= 0xC0000000u) {
    // An NTSTATUS error code: an exception nobody handled (access violation, stack overflow).
    run.End = TProgramEnd::Crashed;
    char text[32];
    std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
    run.Detail = text;
  } else {
    run.End = TProgramEnd::Exited;
    run.ExitCode = static_cast<int>(code);
  }
  return run;
}

} // namespace platform
