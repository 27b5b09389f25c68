// The local socket is a named pipe, \\.\pipe\<name>, in byte mode: the log viewer creates it and
// reads; a program connects and writes its entries. The writing end never blocks (PIPE_NOWAIT):
// a viewer that falls behind loses the connection, not the program its speed.
#include "platform/local_socket.h"

#include "platform/win32/wide.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace platform {

namespace {

HANDLE AsHandle(TLocalHandle h) {
  return reinterpret_cast<HANDLE>(h);
}
TLocalHandle AsLocal(HANDLE h) {
  return reinterpret_cast<TLocalHandle>(h);
}

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<unsigned char> ProcessUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  std::vector<unsigned char> sid;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    auto* user = reinterpret_cast<TOKEN_USER*>(info.data());
    const DWORD length = ::GetLengthSid(user->User.Sid);
    const auto* bytes = static_cast<const unsigned char*>(user->User.Sid);
    sid.assign(bytes, bytes + length);
  }
  ::CloseHandle(token);
  return sid;
}

// The pipe's server runs as the same user as this process. A pipe name is machine-wide, so
// another user could have created one under the viewer's name to collect our log.
bool ProcessIsSameUser(ULONG pid) {
  if (pid == ::GetCurrentProcessId()) return true;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  const std::vector<unsigned char> theirs = ProcessUser(process);
  ::CloseHandle(process);
  const std::vector<unsigned char> ours = ProcessUser(::GetCurrentProcess());
  return !ours.empty() && ours == theirs;
}

bool ServerIsSameUser(HANDLE pipe) {
  ULONG serverPid = 0;
  return ::GetNamedPipeServerProcessId(pipe, &serverPid) && ProcessIsSameUser(serverPid);
}

// Waits at most timeoutMs for an overlapped operation; cancels it on time-out. Returns whether it
// completed, with the byte count in transferred.
bool AwaitOverlapped(HANDLE handle, OVERLAPPED& overlapped, int timeoutMs, DWORD& transferred) {
  const DWORD wait = ::WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(timeoutMs));
  if (wait != WAIT_OBJECT_0) {
    ::CancelIo(handle);
  }
  // After a cancel, wait for the operation to finish so that the OVERLAPPED may go; it may have
  // completed in the meantime, and then its result counts.
  return ::GetOverlappedResult(handle, &overlapped, &transferred, TRUE) != 0;
}

} // namespace

bool LocalPeerIsSameUser(TLocalHandle handle) {
  ULONG clientPid = 0;
  return ::GetNamedPipeClientProcessId(reinterpret_cast<HANDLE>(handle), &clientPid) &&
         ProcessIsSameUser(clientPid);
}

std::string LocalSocketPath(const std::string& name) {
  if (name.empty() || name.size() > 200 || name.find_first_of("\\/") != std::string::npos) {
    return {};
  }
  return "\\\\.\\pipe\\" + name;
}

TLocalSocketClient::~TLocalSocketClient() {
  Close();
}

bool TLocalSocketClient::Connect(const std::string& name) {
  Close();
  const std::string path = LocalSocketPath(name);
  if (path.empty()) return false;
  // No WaitNamedPipe: a viewer that is busy or absent means no connection, at once.
  HANDLE pipe =
      ::CreateFileW(win32::Widen(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr,
                    OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return false;
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (!::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) || !ServerIsSameUser(pipe)) {
    ::CloseHandle(pipe);
    return false;
  }
  FHandle = AsLocal(pipe);
  return true;
}

bool TLocalSocketClient::Send(const void* data, std::size_t size) {
  if (FHandle == -1) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = size > 65536 ? 65536 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(AsHandle(FHandle), p, chunk, &written, nullptr) || written == 0) {
      // A peer that cannot keep up loses the connection rather than stalling the program; a
      // partly sent entry cannot be completed later without mixing it with the next one.
      Close();
      return false;
    }
    p += written;
    size -= written;
  }
  return true;
}

void TLocalSocketClient::Close() {
  if (FHandle != -1) ::CloseHandle(AsHandle(FHandle));
  FHandle = -1;
}

TLocalSocketServer::~TLocalSocketServer() {
  Close();
}

namespace {

// A new pipe instance; it takes a client at once, before any ConnectNamedPipe. The first instance
// only: a pipe of that name made by someone else is not joined. The default security lets other
// users read from the pipe at most, never write into it.
HANDLE CreateListeningPipe(const std::string& path) {
  return ::CreateNamedPipeW(
      win32::Widen(path).c_str(),
      PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr);
}

} // namespace

void TLocalSocketServer::Listen(const std::string& name) {
  Close();
  const std::string path = LocalSocketPath(name);
  if (path.empty()) throw std::runtime_error("Invalid local socket name " + name);
  HANDLE pipe = CreateListeningPipe(path);
  if (pipe == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("Cannot listen on " + path + ": " +
                             win32::ErrorText(::GetLastError()));
  }
  FListen = AsLocal(pipe);
  FPath = path;
}

bool TLocalSocketServer::Receive(std::string& out, int timeoutMs) {
  if (FListen == -1) return false;
  HANDLE pipe = AsHandle(FListen);
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return false;
  std::unique_ptr<void, decltype(&::CloseHandle)> eventGuard(event, ::CloseHandle);
  if (FPeer == -1) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    bool connected = ::ConnectNamedPipe(pipe, &overlapped) != 0;
    if (!connected) {
      const DWORD error = ::GetLastError();
      DWORD ignored = 0;
      if (error == ERROR_PIPE_CONNECTED) {
        connected = true; // the peer came between CreateNamedPipe and this call
      } else if (error == ERROR_IO_PENDING) {
        connected = AwaitOverlapped(pipe, overlapped, timeoutMs, ignored);
      }
    }
    if (!connected) return false;
    FPeer = FListen;
    ::ResetEvent(event);
  }
  char buffer[4096];
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD got = 0;
  bool done = ::ReadFile(pipe, buffer, sizeof(buffer), &got, &overlapped) != 0;
  if (!done && ::GetLastError() == ERROR_IO_PENDING) {
    done = AwaitOverlapped(pipe, overlapped, timeoutMs, got);
  }
  if (!done || got == 0) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
      // The peer is gone. A disconnected instance would refuse the next peer until a new
      // ConnectNamedPipe is under way; a fresh instance takes it at once, as a listening socket
      // does.
      eventGuard.reset();
      ::CloseHandle(pipe);
      FPeer = -1;
      HANDLE fresh = CreateListeningPipe(FPath);
      FListen = fresh == INVALID_HANDLE_VALUE ? -1 : AsLocal(fresh);
    }
    return false;
  }
  out.append(buffer, got);
  return true;
}

void TLocalSocketServer::Close() {
  if (FListen != -1) {
    ::DisconnectNamedPipe(AsHandle(FListen));
    ::CloseHandle(AsHandle(FListen));
  }
  FPeer = FListen = -1;
}

} // namespace platform
