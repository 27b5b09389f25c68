// The system print dialog (PrintDlgExW) for ACTION_SETUP_PRINTER. The dialog is modal and waits
// for a person, so it never runs inside the request: the request posts it to a message-only
// window of the thread that started the plug-in (the host's main thread, whose message loop runs
// it), and the dialog's own message loop delivers every other packet meanwhile. Its requesters
// are answered when it closes.
#include "print/win32/print_dialog.h"

#include "platform/win32/wide.h"
#include "print/print_dialog_requests.h"
#include "print/print_jobs.h"
#include "print/win32/win_backend.h"
#include "runtime/format.h"
#include "runtime/log.h"

// PRINTDLGEX is declared only with the COM interfaces at hand.
#include <objbase.h>

#include <commdlg.h>

#include <mutex>
#include <utility>

namespace solvanta::print::win32 {

using platform::win32::Narrow;
using platform::win32::Widen;

namespace {

constexpr UINT kRunDialog = WM_APP + 1;
constexpr UINT kCloseQueue = WM_APP + 2;
constexpr wchar_t kWindowClass[] = L"SolvantaPrintDialogQueue";
// An address inside the module whose code the window class runs.
const char kModuleAnchor = 0;

// The choice shown and the user's changes, through a device mode of the printer.
bool RunDialog(TPrintDialogChoice& choice, HWND owner) {
  HGLOBAL names = nullptr;
  {
    const std::wstring device = Widen(choice.Queue);
    const SIZE_T chars = 4 + device.size() + 1 + 1 + 1;
    names = ::GlobalAlloc(GHND, sizeof(DEVNAMES) + chars * sizeof(wchar_t));
    if (names == nullptr) return false;
    auto* dn = static_cast<DEVNAMES*>(::GlobalLock(names));
    auto* text = reinterpret_cast<wchar_t*>(dn + 1);
    const WORD base = sizeof(DEVNAMES) / sizeof(wchar_t);
    dn->wDriverOffset = base;
    text[0] = L'\0';
    dn->wDeviceOffset = base + 1;
    wcscpy(text + 1, device.c_str());
    dn->wOutputOffset = static_cast<WORD>(base + 2 + device.size());
    text[2 + device.size()] = L'\0';
    dn->wDefault = 0;
    ::GlobalUnlock(names);
  }
  PRINTDLGEXW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner;
  dialog.hDevNames = names;
  dialog.Flags = PD_NOPAGENUMS | PD_NOSELECTION | PD_NOCURRENTPAGE | PD_USEDEVMODECOPIESANDCOLLATE;
  dialog.nCopies = static_cast<DWORD>(choice.Copies > 0 ? choice.Copies : 1);
  dialog.nStartPage = START_PAGE_GENERAL;
  const HRESULT shown = ::PrintDlgExW(&dialog);
  bool accepted = false;
  if (shown == S_OK && dialog.dwResultAction == PD_RESULT_APPLY) accepted = true;
  if (shown == S_OK && dialog.dwResultAction == PD_RESULT_PRINT) accepted = true;
  if (shown != S_OK)
    tolvik::LogWarning(
        tolvik::Format("ShowPrintDialog: PrintDlgEx failed: 0x%.8x", static_cast<unsigned>(shown)));
  if (accepted && dialog.hDevNames != nullptr) {
    const auto* dn = static_cast<const DEVNAMES*>(::GlobalLock(dialog.hDevNames));
    choice.Queue = Narrow(reinterpret_cast<const wchar_t*>(dn) + dn->wDeviceOffset);
    ::GlobalUnlock(dialog.hDevNames);
  }
  if (accepted && dialog.hDevMode != nullptr) {
    const auto* dm = static_cast<const DEVMODEW*>(::GlobalLock(dialog.hDevMode));
    if (dm->dmFields & DM_COPIES) choice.Copies = dm->dmCopies;
    if (dm->dmFields & DM_ORIENTATION)
      choice.Orientation = dm->dmOrientation == DMORIENT_LANDSCAPE ? 1 : 0;
    if (dm->dmFields & DM_PAPERSIZE) choice.PaperCode = dm->dmPaperSize;
    ::GlobalUnlock(dialog.hDevMode);
  }
  if (dialog.hDevMode != nullptr) ::GlobalFree(dialog.hDevMode);
  if (dialog.hDevNames != nullptr) ::GlobalFree(dialog.hDevNames);
  return accepted;
}

} // namespace

struct TWinPrintDialog::TShared {
  TPrintDialogRequests Requests;
};

namespace {

// The window holds a reference of its own to the shared part (its user data), dropped when the
// window is destroyed; a run keeps one more while its dialog is open, since the window may be
// destroyed under it (the dialog then returns as cancelled).
LRESULT CALLBACK QueueProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* held = reinterpret_cast<std::shared_ptr<TWinPrintDialog::TShared>*>(
      ::GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
  case kRunDialog:
    if (held != nullptr) {
      const std::shared_ptr<TWinPrintDialog::TShared> shared = *held;
      shared->Requests.Run(
          static_cast<std::uint64_t>(lParam),
          [window](TPrintDialogChoice& choice) { return RunDialog(choice, window); });
    }
    return 0;
  case kCloseQueue:
    ::DestroyWindow(window);
    return 0;
  case WM_NCDESTROY:
    ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    delete held;
    break;
  default:
    break;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

TWinPrintDialog::TWinPrintDialog() : FShared(std::make_shared<TShared>()) {
  // The class belongs to this module, not to the host program: a class of the program would keep
  // the procedure of a copy of the module that was unloaded since.
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&kModuleAnchor), &module);
  WNDCLASSW wc{};
  wc.lpfnWndProc = QueueProc;
  wc.hInstance = module;
  wc.lpszClassName = kWindowClass;
  ::RegisterClassW(&wc); // a second registration fails harmlessly
  const HWND window = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        module, nullptr);
  if (window == nullptr) {
    tolvik::LogWarning("ShowPrintDialog: no window for the print dialog: " +
                       platform::win32::ErrorText(::GetLastError()));
    return;
  }
  ::SetWindowLongPtrW(window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(new std::shared_ptr<TShared>(FShared)));
  FQueue = window;
  FQueueThread = ::GetCurrentThreadId();
}

TWinPrintDialog::~TWinPrintDialog() {
  Cancel();
}

bool TWinPrintDialog::Request(VC_HANDLE manager, std::int32_t handle) {
  std::lock_guard lock(FLock);
  if (FQueue == nullptr) {
    tolvik::LogWarning("ACTION_SETUP_PRINTER: the plug-in has no window thread; no print dialog "
                       "is shown");
    return false;
  }
  std::uint64_t generation = 0;
  if (!FShared->Requests.Add(manager, handle, generation)) return true;
  if (!::PostMessageW(FQueue, kRunDialog, 0, static_cast<LPARAM>(generation))) {
    FShared->Requests.Unqueue();
    return false;
  }
  return true;
}

void TWinPrintDialog::Cancel() {
  FShared->Requests.Cancel();
  HWND queue = nullptr;
  bool ownThread = false;
  {
    std::lock_guard lock(FLock);
    queue = std::exchange(FQueue, nullptr);
    ownThread = FQueueThread == ::GetCurrentThreadId();
  }
  if (queue == nullptr) return;
  // A dialog still open returns as cancelled once its owner is gone; a queued run is dropped
  // with the window. Only the window's own thread may destroy it: from any other it is asked to,
  // after the runs queued before, which the cancelled generation ends unrun.
  if (ownThread)
    ::DestroyWindow(queue);
  else
    ::PostMessageW(queue, kCloseQueue, 0, 0);
}

bool RequestPrintDialog(VC_HANDLE manager, std::int32_t handle) {
  return CurrentSpoolerBackend().Dialog().Request(manager, handle);
}

void CancelPrintDialog() {
  // With no plug-in state there is no dialog to cancel, and none is made for it.
  if (const auto state = CurrentPrintState())
    if (auto* backend = dynamic_cast<TSpoolerBackend*>(&state->Backend()))
      backend->Dialog().Cancel();
}

} // namespace solvanta::print::win32
