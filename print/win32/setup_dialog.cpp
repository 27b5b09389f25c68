// The printer setup window on Windows: a dialog of its own window class "FMTPrintSetup" (by which
// Setup finds an open one), laid out in pixels as the Linux window, with the default printer's
// drop-down list and a list view of the printers with a check box to redirect each and its state.
// What it shows and writes is TSetupChoices (setup_choices.h); this file only draws it, in the
// user's language (the template's English texts are replaced when the dialog opens).
#include "print/plugin_main.h"
#include "print/plugin_module.h"
#include "print/print_config.h"
#include "print/setup_choices.h"
#include "print/win32/printer_object.h"
#include "print/win32/printer_state.h"
#include "print/win32/setup_dialog_ids.h"
#include "runtime/log.h"
#include "runtime/translate.h"
#include "runtime/unicode.h"

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <exception>
#include <string>

namespace solvanta::print::win32 {
HINSTANCE PluginInstance();
} // namespace solvanta::print::win32

namespace solvanta::print {

namespace {

constexpr const char* kUnit = "Solvanta.Channels.Print.Setup";
constexpr wchar_t kWindowClass[] = L"FMTPrintSetup";
// The same texts as the Linux window's, so that both show the same German.
constexpr const char* kCaption =
    tolvik::TrMark("Solvanta - Virtual Channel Server - Printer Setup");
constexpr const char* kDiscardQuestion =
    tolvik::TrMark("Are you sure you want to discard the changes?");

// The layout in pixels of the client area, the same as the Linux window's.
constexpr int kClientWidth = 453;
constexpr int kHelpHeight = 56;
constexpr int kClientHeight = 469 + kHelpHeight;
constexpr int kSharedLabelTop = 168 + kHelpHeight;
constexpr int kListTop = 192 + kHelpHeight;
constexpr int kButtonTop = 433 + kHelpHeight;
constexpr int kButtonWidth = 75;
constexpr int kButtonGap = 13;
constexpr int kButtonRight = 31;   // from the Close button to the window's right edge
constexpr int kButtonPadding = 10; // at least, each side of a button's text
constexpr int kButtonHeight = 25;
constexpr int kButtonBottom = kClientHeight - kButtonTop;
constexpr int kListBottomGap = kClientHeight - (kListTop + 226);

std::wstring Wide(const std::string& text) {
  const std::u16string wide = tolvik::Utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

std::string Narrow(const wchar_t* text) {
  return text != nullptr ? tolvik::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text)) : "";
}

// A text of the dialog in the user's language, as the wide calls take it.
std::wstring Shown(const char* english) {
  return Wide(tolvik::Tr(english));
}

// Driver, port and state of a printer (GetPrinterW level 2); false when it cannot be opened now.
bool QueryPrinter(TSetupPrinter& printer) {
  const std::wstring name = Wide(printer.Title);
  HANDLE handle = nullptr;
  if (!::OpenPrinterW(const_cast<wchar_t*>(name.c_str()), &handle, nullptr)) return false;
  DWORD needed = 0;
  ::GetPrinterW(handle, 2, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  const bool read =
      needed > 0 && ::GetPrinterW(handle, 2, buffer.data(), needed, &needed) != FALSE;
  ::ClosePrinter(handle);
  if (!read) return false;
  const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  printer.Driver = Narrow(info->pDriverName);
  printer.Port = Narrow(info->pPortName);
  printer.State = win32::PrinterStateText(info->Status, info->Attributes);
  return true;
}

// The printers as the printer object lists them, with driver, port and state from the spooler.
std::vector<TSetupPrinter> ListPrinters(TPrinterRecord& active) {
  auto scope = tolvik::LogNamedScope(kUnit, "RefrshPrinters");
  std::vector<TSetupPrinter> printers;
  tolvik::TLockGuard lock(PluginLock(), "plug-in lock");
  win32::TWinPrinterObject& object = win32::WinPrinterObject();
  object.Refresh();
  for (const TPlatformPrinterEntry& entry : object.Printers()) {
    TSetupPrinter printer{entry.Title, {}, {}, entry.State};
    // Listed but not opened now: shown without driver, port and state, and saved so if chosen.
    if (!QueryPrinter(printer))
      tolvik::LogWarning(tolvik::Format("RefrshPrinters: %s cannot be opened: %lu",
                                        entry.Title.c_str(),
                                        static_cast<unsigned long>(::GetLastError())));
    printers.push_back(std::move(printer));
  }
  active = {};
  if (object.HasActivePrinter()) active.Name = object.ActivePrinter().Title;
  return printers;
}

class TSetupDialog {
public:
  explicit TSetupDialog(TSetupChoices& choices) : FChoices(choices) {}
  static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

private:
  INT_PTR Handle(UINT message, WPARAM wparam, LPARAM lparam);
  void Init();
  void Fill();
  void ShowState();
  void Layout(int width, int height);
  int ButtonWidth() const;
  void Apply();
  void Close();
  LRESULT StateColour(LPARAM lparam) const;
  HWND Item(int id) const { return ::GetDlgItem(FWindow, id); }

  TSetupChoices& FChoices;
  HWND FWindow = nullptr;
  HBITMAP FLogo = nullptr; // the static control does not free it
  int FButtonWidth = kButtonWidth;
  bool FLoading = false;
};

INT_PTR CALLBACK TSetupDialog::Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<TSetupDialog*>(lparam);
    ::SetWindowLongPtrW(window, DWLP_USER, lparam);
    self->FWindow = window;
  }
  auto* self = reinterpret_cast<TSetupDialog*>(::GetWindowLongPtrW(window, DWLP_USER));
  if (self == nullptr) return FALSE;
  try {
    return self->Handle(message, wparam, lparam);
  } catch (...) {
    tolvik::LogException("TPrintSetup: ");
    return FALSE;
  }
}

void TSetupDialog::Init() {
  // The client area in pixels, centred on the work area.
  RECT frame{0, 0, kClientWidth, kClientHeight};
  ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(FWindow, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(::GetWindowLongPtrW(FWindow, GWL_EXSTYLE)));
  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  ::SetWindowPos(FWindow, nullptr, work.left + (work.right - work.left - width) / 2,
                 work.top + (work.bottom - work.top - height) / 2, width, height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  const auto place = [this](int id, int x, int y, int w, int h) {
    ::SetWindowPos(Item(id), nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
  };
  place(IDC_SETUP_LOGO, 0, 18, 457, 81);
  place(IDC_SETUP_LBL_SELECT, 31, 108, 389, 16);
  place(IDC_SETUP_CMB_SELECTED, 32, 132, 389, 200);
  place(IDC_SETUP_HELP, 32, 158, 389, kHelpHeight + 4);
  place(IDC_SETUP_LBL_SHARED, 32, kSharedLabelTop, 389, 16);
  ::SetWindowTextW(FWindow, Shown(kCaption).c_str());
  const auto text = [this](int id, const char* english) {
    ::SetWindowTextW(Item(id), Shown(english).c_str());
  };
  text(IDC_SETUP_LBL_SELECT, tolvik::TrMark("Solvanta Remote Desktop / Webdesk Printer:"));
  text(IDC_SETUP_LBL_SHARED, tolvik::TrMark("Redirected Printers:"));
  text(IDC_SETUP_BTN_RESET, tolvik::TrMark("Reset"));
  text(IDC_SETUP_BTN_APPLY, tolvik::TrMark("Apply"));
  text(IDC_SETUP_BTN_CLOSE, tolvik::TrMark("Close"));
  FButtonWidth = ButtonWidth();
  // A bitmap per language: its subtitle in the user's.
  const int logo =
      tolvik::UserLanguage() == tolvik::TLanguage::German ? IDB_SETUP_LOGO_DE : IDB_SETUP_LOGO;
  FLogo = static_cast<HBITMAP>(::LoadImageW(win32::PluginInstance(), MAKEINTRESOURCEW(logo),
                                            IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
  if (FLogo != nullptr)
    ::SendMessageW(Item(IDC_SETUP_LOGO), STM_SETIMAGE, IMAGE_BITMAP,
                   reinterpret_cast<LPARAM>(FLogo));

  HWND list = Item(IDC_SETUP_LIST_SHARED);
  ListView_SetExtendedListViewStyle(list, LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
  std::wstring printerHeading = Shown(tolvik::TrMark("Printer"));
  std::wstring stateHeading = Shown(tolvik::TrMark("State"));
  LVCOLUMNW column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH;
  column.cx = 270;
  column.pszText = printerHeading.data();
  ListView_InsertColumn(list, 0, &column);
  column.cx = 100;
  column.pszText = stateHeading.data();
  ListView_InsertColumn(list, 1, &column);
  RECT client{};
  ::GetClientRect(FWindow, &client);
  Layout(client.right, client.bottom);
  Fill();
}

void TSetupDialog::Fill() {
  auto scope = tolvik::LogNamedScope(kUnit, "LoadPrinters");
  FLoading = true;
  HWND combo = Item(IDC_SETUP_CMB_SELECTED);
  HWND list = Item(IDC_SETUP_LIST_SHARED);
  ::SendMessageW(combo, CB_RESETCONTENT, 0, 0);
  ListView_DeleteAllItems(list);
  const std::vector<std::string> choices = FChoices.Choices();
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // The choices give their entry for none in the user's language already.
    const std::wstring text = Wide(choices[i]);
    ::SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
  ::SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(FChoices.Chosen()), 0);
  int row = 0;
  for (const TSetupEntry& entry : FChoices.Entries()) {
    std::wstring text = Wide(entry.Shown);
    std::wstring state = Wide(ShownPrinterState(entry.State));
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.pszText = text.data();
    ListView_InsertItem(list, &item);
    ListView_SetItemText(list, row, 1, state.data());
    ListView_SetCheckState(list, row, entry.Checked ? TRUE : FALSE);
    ++row;
  }
  FLoading = false;
  ShowState();
}

// The buttons and the help under the drop-down list follow the choices.
void TSetupDialog::ShowState() {
  const bool loading = FLoading;
  FLoading = true;
  ::EnableWindow(Item(IDC_SETUP_BTN_APPLY), FChoices.ApplyEnabled() ? TRUE : FALSE);
  ::EnableWindow(Item(IDC_SETUP_BTN_RESET), FChoices.ResetEnabled() ? TRUE : FALSE);
  ::SendMessageW(Item(IDC_SETUP_CMB_SELECTED), CB_SETCURSEL,
                 static_cast<WPARAM>(FChoices.Chosen()), 0);
  HWND list = Item(IDC_SETUP_LIST_SHARED);
  const auto& entries = FChoices.Entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const int row = static_cast<int>(i);
    if ((ListView_GetCheckState(list, row) != FALSE) != entries[i].Checked)
      ListView_SetCheckState(list, row, entries[i].Checked ? TRUE : FALSE);
  }
  const std::wstring help = Wide(FChoices.ChosenHelp());
  ::SetWindowTextW(Item(IDC_SETUP_HELP), help.c_str());
  FLoading = loading;
}

// The state column greyed, or red when the printer cannot print now, as on Linux.
LRESULT TSetupDialog::StateColour(LPARAM lparam) const {
  auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(lparam);
  switch (draw->nmcd.dwDrawStage) {
  case CDDS_PREPAINT:
    return CDRF_NOTIFYITEMDRAW;
  case CDDS_ITEMPREPAINT:
    return CDRF_NOTIFYSUBITEMDRAW;
  case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
    draw->clrText = ::GetSysColor(COLOR_WINDOWTEXT);
    const auto row = static_cast<std::size_t>(draw->nmcd.dwItemSpec);
    if (draw->iSubItem == 1 && row < FChoices.Entries().size()) {
      const bool trouble = PrinterStateIsTrouble(FChoices.Entries()[row].State);
      draw->clrText = trouble ? RGB(0xC6, 0x28, 0x28) : ::GetSysColor(COLOR_GRAYTEXT);
    }
    return CDRF_DODEFAULT;
  }
  default:
    return CDRF_DODEFAULT;
  }
}

// The Linux window's width of the buttons, or wider where a translation needs it (German
// "Zurücksetzen"), the same for all three.
int TSetupDialog::ButtonWidth() const {
  int widest = kButtonWidth;
  for (const int id : {IDC_SETUP_BTN_RESET, IDC_SETUP_BTN_APPLY, IDC_SETUP_BTN_CLOSE}) {
    HWND button = Item(id);
    wchar_t text[128] = {};
    const int length = ::GetWindowTextW(button, text, 128);
    HDC dc = ::GetDC(button);
    if (dc == nullptr) continue;
    const auto font = reinterpret_cast<HGDIOBJ>(::SendMessageW(button, WM_GETFONT, 0, 0));
    HGDIOBJ old = ::SelectObject(dc, font);
    SIZE size{};
    if (::GetTextExtentPoint32W(dc, text, length, &size))
      widest = std::max(widest, static_cast<int>(size.cx) + 2 * kButtonPadding);
    ::SelectObject(dc, old);
    ::ReleaseDC(button, dc);
  }
  return widest;
}

void TSetupDialog::Layout(int width, int height) {
  // The list keeps its distance to the bottom; the buttons keep theirs to the right and bottom.
  ::SetWindowPos(Item(IDC_SETUP_LIST_SHARED), nullptr, 32, kListTop, 389,
                 std::max(40, height - kListTop - kListBottomGap), SWP_NOZORDER | SWP_NOACTIVATE);
  const int top = height - kButtonBottom;
  int x = width - kButtonRight;
  for (const int id : {IDC_SETUP_BTN_CLOSE, IDC_SETUP_BTN_APPLY, IDC_SETUP_BTN_RESET}) {
    x -= FButtonWidth;
    ::SetWindowPos(Item(id), nullptr, x, top, FButtonWidth, kButtonHeight,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    x -= kButtonGap;
  }
}

void TSetupDialog::Apply() {
  auto scope = tolvik::LogNamedScope(kUnit, "BtnApplyClick");
  try {
    const TSetupChoices before = FChoices;
    const TSetupWrite write = FChoices.Apply();
    try {
      WriteSetupChoice(write);
    } catch (...) {
      FChoices = before; // not written: the changes stay unsaved
      throw;
    }
  } catch (const std::exception& e) {
    tolvik::LogException("BtnApplyClick: ");
    const std::wstring text = Wide(e.what());
    ::MessageBoxW(FWindow, text.c_str(), Shown(kCaption).c_str(), MB_OK | MB_ICONERROR);
  }
  ShowState();
}

void TSetupDialog::Close() {
  if (FChoices.CloseAsks() &&
      ::MessageBoxW(FWindow, Shown(kDiscardQuestion).c_str(), Shown(kCaption).c_str(),
                    MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
    return;
  ::EndDialog(FWindow, IDOK);
}

INT_PTR TSetupDialog::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
  case WM_INITDIALOG:
    Init();
    ::SetFocus(Item(IDC_SETUP_BTN_CLOSE));
    return FALSE; // the focus is set
  case WM_SIZE:
    Layout(LOWORD(lparam), HIWORD(lparam));
    return TRUE;
  case WM_GETMINMAXINFO: {
    auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
    RECT frame{0, 0, kClientWidth, kListTop + 40 + kListBottomGap};
    ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(FWindow, GWL_STYLE)),
                         FALSE, static_cast<DWORD>(::GetWindowLongPtrW(FWindow, GWL_EXSTYLE)));
    info->ptMinTrackSize = {frame.right - frame.left, frame.bottom - frame.top};
    return TRUE;
  }
  case WM_COMMAND:
    switch (LOWORD(wparam)) {
    case IDC_SETUP_CMB_SELECTED:
      if (HIWORD(wparam) == CBN_SELCHANGE && !FLoading) {
        FChoices.Choose(static_cast<int>(
            ::SendMessageW(Item(IDC_SETUP_CMB_SELECTED), CB_GETCURSEL, 0, 0)));
        ShowState();
      }
      return TRUE;
    case IDC_SETUP_BTN_APPLY:
      Apply();
      return TRUE;
    case IDC_SETUP_BTN_RESET:
      FChoices.Reset();
      ShowState();
      return TRUE;
    case IDC_SETUP_BTN_CLOSE:
    case IDCANCEL: // Escape and the window's close box
      Close();
      return TRUE;
    default:
      return FALSE;
    }
  case WM_NOTIFY: {
    const auto* header = reinterpret_cast<const NMHDR*>(lparam);
    if (header->idFrom == IDC_SETUP_LIST_SHARED && header->code == NM_CUSTOMDRAW) {
      ::SetWindowLongPtrW(FWindow, DWLP_MSGRESULT, StateColour(lparam));
      return TRUE;
    }
    if (header->idFrom == IDC_SETUP_LIST_SHARED && header->code == LVN_ITEMCHANGED && !FLoading) {
      const auto* change = reinterpret_cast<const NMLISTVIEW*>(lparam);
      if ((change->uChanged & LVIF_STATE) != 0 &&
          ((change->uNewState ^ change->uOldState) & LVIS_STATEIMAGEMASK) != 0 &&
          change->iItem >= 0) {
        // State image 2 is the ticked box.
        FChoices.Check(change->iItem, ((change->uNewState & LVIS_STATEIMAGEMASK) >> 12) == 2);
        ShowState();
      }
    }
    return FALSE;
  }
  case WM_DESTROY:
    if (FLogo != nullptr) ::DeleteObject(FLogo);
    FLogo = nullptr;
    return FALSE;
  default:
    return FALSE;
  }
}

// The dialog's own window class: a dialog's procedure behind the name Setup looks for.
bool RegisterSetupClass(HINSTANCE instance) {
  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  if (::GetClassInfoExW(instance, kWindowClass, &type)) return true;
  type.cbSize = sizeof type;
  type.lpfnWndProc = ::DefDlgProcW;
  type.cbWndExtra = DLGWINDOWEXTRA;
  type.hInstance = instance;
  type.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  type.lpszClassName = kWindowClass;
  return ::RegisterClassExW(&type) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

} // namespace

TSetupWindowResult RunSetupWindow() {
  StartPluginLogging();
  if (HWND open = ::FindWindowW(kWindowClass, nullptr)) {
    ::ShowWindow(open, SW_RESTORE);
    ::SetForegroundWindow(open);
    return TSetupWindowResult::AlreadyOpen;
  }
  auto scope = tolvik::LogNamedScope(kUnit, "FormCreate");
  TSetupChoices choices;
  {
    TPrinterRecord active;
    std::vector<TSetupPrinter> printers = ListPrinters(active);
    auto load = tolvik::LogNamedScope(kUnit, "LoadConfig");
    choices.Load(std::move(printers), active, Cfg_GetSelectedPrinter(), Cfg_GetSharedPrinters());
  }
  HINSTANCE instance = win32::PluginInstance();
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  if (!RegisterSetupClass(instance)) {
    tolvik::LogError(tolvik::Format("Setup: the window class cannot be registered: %lu",
                                    static_cast<unsigned long>(::GetLastError())));
    return TSetupWindowResult::Unavailable;
  }
  TSetupDialog dialog(choices);
  const INT_PTR result = ::DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_PRINT_SETUP), nullptr,
                                           &TSetupDialog::Proc,
                                           reinterpret_cast<LPARAM>(&dialog));
  if (result == -1 || result == 0) {
    tolvik::LogError(tolvik::Format("Setup: the window cannot be shown: %lu",
                                    static_cast<unsigned long>(::GetLastError())));
    return TSetupWindowResult::Unavailable;
  }
  return TSetupWindowResult::Closed;
}

} // namespace solvanta::print
