// The system print dialog (PrintDlgExW) for ACTION_SETUP_PRINTER. The dialog is modal and waits
// for a person, so it never runs inside the request: the request posts it to a message-only
// window of the thread that started the plug-in (the host's main thread, whose message loop runs
// it), and the dialog's own message loop delivers every other packet meanwhile. Its requesters
// are answered when it closes.
#include "print/win32/print_dialog.h"

#include "platform/win32/wide.h"
#include "print/print_dialog_requests.h"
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
constexpr wchar_t kWindowClass[] = L"SolvantaPrintDialogQueue";

TPrintDialogRequests GRequests;
std::mutex GQueueLock;
HWND GQueue = nullptr;
DWORD GQueueThread = 0;

// The choice shown and the user's changes, through a device mode of the printer.
bool RunDialog(TPrintDialogChoice& choice) {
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
  dialog.hwndOwner = GQueue;
  dialog.hDevNames = names;
  dialog.Flags = PD_NOPAGENUMS | PD_NOSELECTION | PD_NOCURRENTPAGE | PD_USEDEVMODECOPIESANDCOLLATE;
  dialog.nCopies = static_cast<DWORD>(choice.Copies > 0 ? choice.Copies : 1);
  dialog.nStartPage = START_PAGE_GENERAL;
  const HRESULT shown = ::PrintDlgExW(&dialog);
  bool accepted = false;
  if (shown == S_OK && dialog.dwResultAction == PD_RESULT_APPLY) accepted = true;
  if (shown == S_OK && dialog.dwResultAction == PD_RESULT_PRINT) accepted = true;
  if (shown != S_OK)
    tolvik::LogWarning(tolvik::Format("ShowPrintDialog: PrintDlgEx failed: 0x%.8x",
                                      static_cast<unsigned>(shown)));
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

LRESULT CALLBACK QueueProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunDialog) {
    GRequests.Run(static_cast<std::uint64_t>(lParam), RunDialog);
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

void MakePrintDialogQueue() {
  std::lock_guard lock(GQueueLock);
  if (GQueue != nullptr) return;
  WNDCLASSW wc{};
  wc.lpfnWndProc = QueueProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  ::RegisterClassW(&wc); // a second registration fails harmlessly
  GQueue = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             wc.hInstance, nullptr);
  GQueueThread = ::GetCurrentThreadId();
}

bool RequestPrintDialog(VC_HANDLE manager, std::int32_t handle) {
  std::lock_guard lock(GQueueLock);
  if (GQueue == nullptr) {
    tolvik::LogWarning("ACTION_SETUP_PRINTER: the plug-in has no window thread; no print dialog "
                       "is shown");
    return false;
  }
  std::uint64_t generation = 0;
  if (!GRequests.Add(manager, handle, generation)) return true;
  if (!::PostMessageW(GQueue, kRunDialog, 0, static_cast<LPARAM>(generation))) {
    GRequests.Unqueue();
    return false;
  }
  return true;
}

void CancelPrintDialog() {
  GRequests.Cancel();
  HWND queue = nullptr;
  {
    std::lock_guard lock(GQueueLock);
    if (GQueueThread == ::GetCurrentThreadId()) queue = std::exchange(GQueue, nullptr);
  }
  // A dialog still open returns as cancelled once its owner is gone; a queued run is dropped
  // with the window.
  if (queue != nullptr) ::DestroyWindow(queue);
}

} // namespace solvanta::print::win32
