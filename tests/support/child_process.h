// Test helper: runs a real program as a child process, with extra environment variables, its
// standard output and error captured in files.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwctype>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

#ifdef _WIN32

namespace child_detail {

inline std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Quoted for the child's CommandLineToArgvW: it gets back exactly this argument.
inline std::wstring Quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

inline std::wstring Upper(std::wstring text) {
  for (wchar_t& c : text)
    c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// The caller's environment with env laid over it (names compare without case, as Windows does),
// as the sorted, double-zero-terminated block CreateProcessW takes.
inline std::wstring EnvironmentBlock(const std::map<std::string, std::string>& env) {
  std::map<std::wstring, std::wstring> entries; // upper-case name -> "Name=value"
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
      const std::wstring entry = p;
      const std::size_t eq = entry.find(L'=', 1); // "=C:=C:\\" entries begin with '='
      if (eq == std::wstring::npos) continue;
      entries[Upper(entry.substr(0, eq))] = entry;
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : env)
    entries[Upper(Widen(name))] = Widen(name) + L"=" + Widen(value);
  std::wstring out;
  for (const auto& [name, entry] : entries) {
    out += entry;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

inline HANDLE OutputFile(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path);
  return h;
}

} // namespace child_detail

// CreateProcessW with the output in files; Wait is WaitForSingleObject with a time-out; a child
// still running when the object goes is ended with TerminateProcess, as SIGKILL ends it elsewhere.
class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess() {
    Kill();
    if (FProcess != nullptr) ::CloseHandle(FProcess);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program; output goes to outFile and errFile.
  void Start(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& outFile,
             const std::string& errFile) {
    std::wstring commandLine = child_detail::Quoted(child_detail::Widen(program));
    for (const std::string& arg : args)
      commandLine += L" " + child_detail::Quoted(child_detail::Widen(arg));
    std::wstring environment = child_detail::EnvironmentBlock(env);
    HANDLE out = child_detail::OutputFile(outFile);
    HANDLE err = INVALID_HANDLE_VALUE;
    try {
      err = child_detail::OutputFile(errFile);
    } catch (...) {
      ::CloseHandle(out);
      throw;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    const BOOL started =
        ::CreateProcessW(child_detail::Widen(program).c_str(), commandLine.data(), nullptr, nullptr,
                         TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                         nullptr, &startup, &info);
    const DWORD error = ::GetLastError();
    ::CloseHandle(out);
    ::CloseHandle(err);
    if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
    if (!started) {
      throw std::runtime_error("cannot start " + program + ": error " + std::to_string(error));
    }
    ::CloseHandle(info.hThread);
    if (FProcess != nullptr) ::CloseHandle(FProcess);
    FProcess = info.hProcess;
    FPid = info.dwProcessId;
    FExited = false;
  }

  std::uint32_t Pid() const { return FPid; }

  // Waits at most timeoutMs for the child to end; returns its exit code, or -1 on time-out or
  // abnormal end (an exception code such as 0xC0000005).
  int Wait(int timeoutMs) {
    if (FProcess == nullptr) return -1;
    if (::WaitForSingleObject(FProcess, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return -1;
    FExited = true;
    DWORD code = 0;
    if (!::GetExitCodeProcess(FProcess, &code) || code >= 0xC0000000u) return -1;
    return static_cast<int>(code);
  }

  // Ends the child at once, as a crash would: no handler of its own runs.
  void Kill() {
    if (FProcess == nullptr || FExited) return;
    ::TerminateProcess(FProcess, 1);
    ::WaitForSingleObject(FProcess, 10000);
    FExited = true;
  }

private:
  HANDLE FProcess = nullptr;
  std::uint32_t FPid = 0;
  bool FExited = true;
};

#else

class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program; output goes to outFile and errFile.
  void Start(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& outFile,
             const std::string& errFile) {
    std::vector<std::string> envStrings;
    for (char** e = ::environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      if (env.count(name) == 0) envStrings.push_back(entry);
    }
    for (const auto& [name, value] : env)
      envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings)
      envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings)
      argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    int rc = ::posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    FExited = false;
  }

  pid_t Pid() const { return FPid; }

  // Waits at most timeoutMs for the child to end; returns its exit code, or -1 on time-out or
  // abnormal end.
  int Wait(int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(FPid, &status, WNOHANG);
      if (r == FPid) {
        FExited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Ends the child at once with SIGKILL: no handler of its own runs.
  void Kill() {
    if (FPid <= 0 || FExited) return;
    ::kill(FPid, SIGKILL);
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FExited = true;
  }

private:
  pid_t FPid = -1;
  bool FExited = true;
};

#endif

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct RunResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

// Runs program to its end (at most timeoutMs) and returns its exit code and output.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env,
                            const std::string& scratchPrefix, int timeoutMs = 60000) {
  ChildProcess child;
  child.Start(program, args, env, scratchPrefix + ".out", scratchPrefix + ".err");
  RunResult result;
  result.ExitCode = child.Wait(timeoutMs);
  result.Out = ReadFile(scratchPrefix + ".out");
  result.Err = ReadFile(scratchPrefix + ".err");
  return result;
}

} // namespace testing_support
