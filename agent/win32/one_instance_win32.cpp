// One Agent per login session and command line on Windows: a named mutex, owned by the main
// thread from its creation, named after the command line; a second start finds it existing.
// The running Agent's door for that second start is a message-only window of a class of its own,
// titled after the instance name: the second start finds it and sends it a registered message.
// Message-only windows are reachable only from the same desktop, so only this login session's
// programs can ring; the door answers at most one pending request and never reads any data.
#include "agent/one_instance.h"
#include "agent/win32/run_key_autostart.h"

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/win32/wide.h"
#include "runtime/format.h"
#include "runtime/log.h"

#include <cstdint>
#include <filesystem>
#include <mutex>

namespace tolvik {

using platform::win32::ErrorText;
using platform::win32::Narrow;
using platform::win32::Widen;

namespace {

std::mutex GLock;
HANDLE GMutex = nullptr;
std::string GInstanceName; // the name this process asked for, held or not

constexpr const wchar_t* kDoorClass = L"SolvantaAgentShowDoor";
constexpr const wchar_t* kShowMessageName = L"SolvantaAgentShowYourself";
// The door's answer, so that a window of another program that happens to take the message does
// not pass for the Agent.
constexpr LRESULT kShowAnswer = 0x53484F57; // "SHOW"
constexpr UINT WM_DOOR_SHOW = WM_APP + 18;

struct TShowDoor {
  HWND Window = nullptr;
  std::function<void()> OnShow;
  bool Pending = false; // a show posted and not yet run: further rings add nothing
};
TShowDoor* GDoor = nullptr;

UINT ShowMessage() {
  static const UINT message = RegisterWindowMessageW(kShowMessageName);
  return message;
}

std::uint64_t Fnv1a(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string Base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += digits[v >> 18 & 63];
    out += digits[v >> 12 & 63];
    out += digits[v >> 6 & 63];
    out += digits[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += digits[v >> 18 & 63];
    out += digits[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += digits[v >> 18 & 63];
    out += digits[v >> 12 & 63];
    out += digits[v >> 6 & 63];
    out += '=';
  }
  return out;
}

LRESULT CALLBACK DoorProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == ShowMessage() && message != 0) {
    if (GDoor != nullptr && GDoor->Window == window && !GDoor->Pending) {
      // Shown after the answer went: the asking process does not wait for the window.
      GDoor->Pending = PostMessageW(window, WM_DOOR_SHOW, 0, 0) != FALSE;
    }
    return kShowAnswer;
  }
  if (message == WM_DOOR_SHOW) {
    if (GDoor != nullptr && GDoor->Window == window) {
      GDoor->Pending = false;
      if (GDoor->OnShow) GDoor->OnShow();
    }
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

std::wstring DoorTitle(const std::string& instanceName) {
  return Widen(ShowRequestSocketName(instanceName));
}

} // namespace

std::string InstanceName(const std::string& source) {
  // Lower case as Windows folds it (paths, which the command line mostly is, compare that way).
  std::wstring text = Widen(source);
  std::erase(text, L' ');
  if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  std::string name = Base64(Narrow(text));
  for (char& c : name)
    if (c == '/' || c == '+') c = '_';
  return name;
}

bool RegisterInstance(bool useCommandLine, bool global) {
  // The installation's start at login is the same Agent as the user's own start.
  std::string source =
      useCommandLine ? pylox::WithoutMachineLoginArgument(platform::ProcessCommandLine())
                     : std::string();
  if (source.empty()) source = std::filesystem::path(platform::ProgramPath()).filename().string();
  const std::string name = InstanceName(source);
  {
    std::lock_guard guard(GLock);
    GInstanceName = (global ? "Global\\" : "") + name;
  }
  return HoldInstanceName(name, global);
}

bool HoldInstanceName(const std::string& name, bool global) {
  bool result = false;
  if (name.size() <= INSTANCE_NAME_MAX) {
    std::lock_guard guard(GLock);
    const std::wstring objectName = Widen((global ? "Global\\" : "") + name);
    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexW(nullptr, TRUE, objectName.c_str());
    const DWORD error = GetLastError();
    if (mutex != nullptr) {
      result = error != ERROR_ALREADY_EXISTS;
      // Held in either case, until the end of the process.
      if (GMutex != nullptr) CloseHandle(GMutex);
      GMutex = mutex;
    } else {
      LogWarning("RegisterInstance: cannot create the instance mutex: " + ErrorText(error));
    }
  }
  LogMessage(Format("RegisterInstance %s Result:%s", name.c_str(), result ? "True" : "False"));
  return result;
}

void ReleaseInstance() {
  CloseShowRequests();
  std::lock_guard guard(GLock);
  if (GMutex != nullptr) {
    ReleaseMutex(GMutex); // fails harmlessly when this thread does not own it
    CloseHandle(GMutex);
    GMutex = nullptr;
  }
}

std::string ShowRequestSocketName(const std::string& instanceName) {
  return Format("solvanta-agent-%016llx", static_cast<unsigned long long>(Fnv1a(instanceName)));
}

bool OpenShowRequests(std::function<void()> onShow) {
  std::string name;
  {
    std::lock_guard guard(GLock);
    if (GMutex == nullptr || GInstanceName.empty()) return false;
    name = GInstanceName;
  }
  static const ATOM registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DoorProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kDoorClass;
    return RegisterClassExW(&wc);
  }();
  if (registered == 0 || ShowMessage() == 0) return false;
  CloseShowRequests();
  auto* door = new TShowDoor;
  door->OnShow = std::move(onShow);
  GDoor = door;
  door->Window = CreateWindowExW(0, kDoorClass, DoorTitle(name).c_str(), 0, 0, 0, 0, 0,
                                 HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (door->Window == nullptr) {
    LogWarning("Cannot open the window for show requests: " + ErrorText(GetLastError()));
    GDoor = nullptr;
    delete door;
    return false;
  }
  LogMessage("Listening for show requests at the window " + Narrow(DoorTitle(name)));
  return true;
}

void CloseShowRequests() {
  if (GDoor == nullptr) return;
  TShowDoor* door = GDoor;
  GDoor = nullptr;
  if (door->Window != nullptr) DestroyWindow(door->Window);
  delete door;
}

bool AskRunningInstanceToShow(int waitMs) {
  std::string name;
  {
    std::lock_guard guard(GLock);
    name = GInstanceName;
  }
  if (name.empty() || ShowMessage() == 0) return false;
  const std::wstring title = DoorTitle(name);
  const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(waitMs > 0 ? waitMs : 0);
  do {
    // The first start may not have opened its door yet.
    if (HWND door = FindWindowExW(HWND_MESSAGE, nullptr, kDoorClass, title.c_str())) {
      DWORD_PTR answer = 0;
      if (SendMessageTimeoutW(door, ShowMessage(), 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                              SHOW_REQUEST_TIMEOUT_MS, &answer) != 0 &&
          static_cast<LRESULT>(answer) == kShowAnswer) {
        return true;
      }
      LogWarning("The running Agent did not answer the show request");
      return false;
    }
    Sleep(100);
  } while (GetTickCount64() < until);
  return false;
}

} // namespace tolvik
