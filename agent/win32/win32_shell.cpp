/*
 * Shows the Agent on the Windows desktop: a fixed-size window, an icon in the notification area
 * with its menu, balloons, and a task dialog for origin questions. Window messages and menu picks
 * are turned into calls on the controller, and the controller's calls back into the shell change
 * the controls, the menu ticks and the icon. The constructor makes the window, menu and icon set;
 * Open then makes the controller and the tray icon, and RunMessageLoop runs until a quit message
 * is posted. All window work stays on the one thread; only the origin dialog has its own thread,
 * and its answer returns through the dispatcher.
 */
#include "agent/win32/win32_shell.h"

#include "agent/win32/agent_resources.h"
#include "platform/win32/wide.h"
#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/translate.h"

#include <ctime>
#include <thread>

#include <commctrl.h>
#include <shellapi.h>
#undef ERROR

// The build leaves GDI out of <windows.h> (NOGDI, for its ERROR macro); the window needs only
// the stock font of dialogs and the freeing of its logo's bitmap from it.
extern "C" __declspec(dllimport) HANDLE WINAPI GetStockObject(int object);
extern "C" __declspec(dllimport) BOOL WINAPI DeleteObject(HANDLE object);

namespace pylox {

using platform::win32::Narrow;
using platform::win32::Widen;
using tolvik::FillIn;
using tolvik::Guarded;

namespace {

// The window's caption in the user's language, as the wide calls take it (also the title of its
// message boxes, balloons and questions).
std::wstring Caption() {
  return Widen(tolvik::Tr(WIN32_WINDOW_CAPTION));
}

constexpr const wchar_t* kWindowClass = L"SolvantaAgentWindow";
// Windows knows the icon by the pair of FWindow and this number, so adding, changing and deleting
// it must all pass the same two values.
constexpr UINT TRAY_ICON_ID = 1;
// Posted by Quit, so that the window closes from the message loop, after the controller's call.
constexpr UINT WM_CLOSE_FOR_GOOD = WM_APP + 20;
// The origin question's buttons. Deny is the dialog's cancel button, so that Escape and closing
// the dialog are Deny wherever the task dialog takes them for a click on it.
constexpr int ID_PROMPT_ALLOW = 100;
constexpr int ID_PROMPT_DENY = IDCANCEL;

// Control ids stay below 2000 and menu ids start there, since OnCommand passes anything from
// ID_MENU_ABOUT upwards to RunMenuCommand. Setup entries count up from 2100 and must stay below
// 2900, where the fixed menu ids go on: that leaves room for 800 of them.
enum : int {
  ID_PLUGINS = 1001,
  ID_CONNECTIONS,
  ID_JOBS,
  ID_ORIGINS,
  ID_REMOVE_ORIGIN,
  ID_APPLY,
  ID_CLOSE,
  ID_MENU_ABOUT = 2000,
  ID_MENU_SETUP_FIRST = 2100, // one per setup entry, in order
  ID_MENU_START_AT_LOGIN = 2900,
  ID_MENU_JOB_NOTES,
  ID_MENU_QUIT,
};

// Local time, kept short: a moment of today gives only the clock, such as 14:03:10, any other day
// gives the date and minutes, such as 2024-05-07 14:03. The day is compared by year and day of the
// year, so the same date a year ago does not pass for today.
std::string TimeText(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  const std::time_t now = std::time(nullptr);
  std::tm local{}, today{};
  localtime_s(&local, &t);
  localtime_s(&today, &now);
  char text[32];
  const bool sameDay = local.tm_year == today.tm_year && local.tm_yday == today.tm_yday;
  std::strftime(text, sizeof text, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M", &local);
  return text;
}

std::string OutcomeText(TJobOutcome outcome) {
  switch (outcome) {
  case TJobOutcome::Printing: return tolvik::Tr("Printing");
  case TJobOutcome::Printed: return tolvik::Tr("Printed");
  case TJobOutcome::Failed: return tolvik::Tr("Failed");
  case TJobOutcome::Cancelled: return tolvik::Tr("Cancelled");
  }
  // Reached only by a value outside the cases above; the line then starts without an outcome word.
  return {};
}

// Inserts a row with its text in the first column, then sets the second column as a sub-item,
// because an insert can fill only the first. The two wide strings are named variables since the
// list takes a plain pointer to writable text, which must stay valid during each call.
void AddRow(HWND list, int row, const std::string& first, const std::string& second) {
  std::wstring a = Widen(first), b = Widen(second);
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.iItem = row;
  item.pszText = a.data();
  // The list answers with the index the row really got, and the second column is set on that index
  // and not on the one asked for.
  const int at = static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  LVITEMW sub{};
  sub.iSubItem = 1;
  sub.pszText = b.data();
  SendMessageW(list, LVM_SETITEMTEXTW, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&sub));
}

// The search starts at -1, which means before the first row; the result is -1 too when no row is
// selected, so callers test for a negative row.
int SelectedRow(HWND list) {
  return static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

// Columns get a width and no text, as the lists are made without a header. Both must exist before
// AddRow can set a second text.
void AddColumns(HWND list, int first, int second) {
  LVCOLUMNW column{};
  column.mask = LVCF_WIDTH;
  column.cx = first;
  SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
  column.cx = second;
  SendMessageW(list, LVM_INSERTCOLUMNW, 1, reinterpret_cast<LPARAM>(&column));
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_INFOTIP);
}

// The widths of a two-column list; a list that shows only its note for no entries gives the note
// the whole width instead, so that it is not cut short.
constexpr int kListWidth = 429;
void SetColumns(HWND list, int first, int second) {
  SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, MAKELPARAM(first, 0));
  SendMessageW(list, LVM_SETCOLUMNWIDTH, 1, MAKELPARAM(second, 0));
}
// The note becomes an ordinary first row, so the list must be emptied before. The width is 429 - 4
// = 425, the same total as the columns 190 + 235, which leaves room for the border. The next real
// filling has to set the two widths again with SetColumns.
void ShowNothing(HWND list, const char* note) {
  SetColumns(list, kListWidth - 4, 0);
  AddRow(list, 0, note, "");
}

// The logo with its subtitle in the user's language (a bitmap per language: Windows shows it as
// it is).
int LogoResource() {
  return tolvik::UserLanguage() == tolvik::TLanguage::German ? IDB_LOGO_DE : IDB_LOGO;
}

HRESULT CALLBACK PromptCallback(HWND dialog, UINT note, WPARAM, LPARAM, LONG_PTR) {
  // In front of everything: the Agent's own window is mostly hidden in the tray, and the page
  // waits for the answer.
  if (note == TDN_CREATED) {
    SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(dialog);
  }
  return S_OK;
}

// The origin question as a task dialog with the buttons "Allow" and "Deny"; Deny is the default,
// and Escape or closing the dialog are Deny too. True only for Allow. Runs the dialog's own loop
// on the calling thread until the user answers.
bool AskOrigin(const std::wstring& caption, const std::wstring& question, const std::wstring& allow,
               const std::wstring& deny) {
  // The dialog gets only pointers to the strings and to this array; they stay valid because
  // TaskDialogIndirect returns only after the dialog has closed.
  const TASKDIALOG_BUTTON buttons[] = {{ID_PROMPT_ALLOW, allow.c_str()},
                                       {ID_PROMPT_DENY, deny.c_str()}};
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.hInstance = GetModuleHandleW(nullptr);
  // TDF_USE_HICON_MAIN makes the dialog read hMainIcon as an icon handle; without it the same
  // field would be taken as a resource name.
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_USE_HICON_MAIN;
  config.pszWindowTitle = caption.c_str();
  config.hMainIcon = LoadIconW(nullptr, IDI_QUESTION);
  config.pszContent = question.c_str();
  config.cButtons = ARRAYSIZE(buttons);
  config.pButtons = buttons;
  config.nDefaultButton = ID_PROMPT_DENY;
  config.pfCallback = PromptCallback;
  // Starts at 0, which is neither button, so anything but an explicit press of Allow comes out as
  // a refusal.
  int pressed = 0;
  const HRESULT result = TaskDialogIndirect(&config, &pressed, nullptr, nullptr);
  if (FAILED(result)) {
    tolvik::LogError(tolvik::Format("The origin question could not be shown (0x%08lx): the page "
                                    "stays refused",
                                    static_cast<unsigned long>(result)));
    return false;
  }
  return pressed == ID_PROMPT_ALLOW;
}

} // namespace

// The second column of a connection's row. With the sessions "3" and "5" it reads like "since
// 10:12:05 · sessions 3, 5"; with one session the singular text is used, and with none "no session
// yet". The bytes C2 B7 are the middle dot in UTF-8, which Widen turns into wide text later.
std::string ConnectionLine(const TConnectionInfo& connection) {
  std::string line = FillIn(tolvik::Tr("since %1"), {TimeText(connection.Since)});
  if (connection.Sessions.empty()) return line + " \xC2\xB7 " + tolvik::Tr("no session yet");
  std::string sessions;
  for (std::size_t i = 0; i < connection.Sessions.size(); ++i)
    sessions += (i ? ", " : "") + connection.Sessions[i];
  return line + " \xC2\xB7 " +
         FillIn(connection.Sessions.size() == 1 ? tolvik::Tr("session %1")
                                                : tolvik::Tr("sessions %1"),
                {sessions});
}

// The second column of a job's row, built from the parts that are known. A failed job with spooler
// number 12 reads like "Failed 14:03:10 · size · job 12 · reason"; an empty size, a number of 0 or
// less and an empty reason are left out together with their dot.
std::string JobLine(const TJobInfo& job) {
  std::string line =
      OutcomeText(job.Outcome) + " " +
      TimeText(job.Outcome == TJobOutcome::Printing ? job.Began : job.Ended);
  if (const std::string size = JobSizeText(job); !size.empty()) line += " \xC2\xB7 " + size;
  if (job.SpoolerJob > 0)
    line += " \xC2\xB7 " + FillIn(tolvik::Tr("job %1"), {std::to_string(job.SpoolerJob)});
  if (job.Outcome == TJobOutcome::Failed && !job.Reason.empty()) line += " \xC2\xB7 " + job.Reason;
  return line;
}

// The list view class has to be registered before BuildWindow makes the lists. The controller does
// not exist yet, and messages already reach the window from here on, which is why Handle tests
// FController before many of its calls.
TWin32Shell::TWin32Shell() : FDispatcher(solvanta::MakeThreadDispatcher()) {
  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&controls);
  BuildWindow();
  BuildMenu();
  // At the size the notification area shows.
  FTrayIcons = std::make_unique<TTrayIcons>(GetModuleHandleW(nullptr), IDI_AGENT,
                                            GetSystemMetrics(SM_CXSMICON));
}

TWin32Shell::~TWin32Shell() {
  // The server goes first, while the window can still show its status.
  if (FController) FController->Close();
  // The controller holds a reference to this shell, so it is destroyed while the window, menu and
  // tray icon are still there for it to call.
  FController.reset();
  // Has to come before DestroyWindow, because the icon is found by its window handle. The icon set
  // itself is a member and is freed after this body, when the notification area no longer shows
  // it.
  RemoveTrayIcon();
  if (FPopupTray != nullptr) DestroyMenu(FPopupTray);
  if (FWindow != nullptr) {
    // With the pointer cleared, the messages that DestroyWindow sends go to the default handling
    // in WindowProc and not into a shell that is half taken down.
    SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
    DestroyWindow(FWindow);
  }
  // A static control does not free the picture it was given.
  if (FLogoBitmap != nullptr) DeleteObject(FLogoBitmap);
}

// The tray icon is added after the controller has opened: a state or tip reported meanwhile is
// kept by TrayStateChanged and picked up by CreateTrayIcon. Whether the icon could be made decides
// if there is a desktop with a user, and so if questions and message boxes may appear.
void TWin32Shell::Open(std::unique_ptr<IAutostart> autostart) {
  FController = std::make_unique<TAgentController>(*this, std::move(autostart));
  FController->Open();
  CreateTrayIcon();
  FPromptsPossible = FTrayIconCreated;
  FController->SetPromptsPossible(FPromptsPossible);
  MinimizeToTray();
}

// Makes a visible child of FWindow with no size; Layout gives it its place. For a child window the
// menu argument carries the control's id, which comes back in WM_COMMAND and WM_NOTIFY. The font
// is a stock object and needs no freeing, and the control goes with its parent window.
HWND TWin32Shell::Control(const wchar_t* kind, const wchar_t* text, DWORD style, int id) {
  HWND control = CreateWindowExW(0, kind, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0,
                                 FWindow, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 GetModuleHandleW(nullptr), nullptr);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(17 /* DEFAULT_GUI_FONT */)), TRUE);
  return control;
}

void TWin32Shell::BuildWindow() {
  // The class is registered once per process, at the first call; a second window would use the
  // same registration. A failure is kept as 0 as well, so each later call throws too.
  static const ATOM registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    // The Agent's own icon, large and small (the caption and the taskbar); shared, never freed.
    wc.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_AGENT));
    if (wc.hIcon == nullptr) wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.hIconSm = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_AGENT),
                                               IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A class background may be a system colour number plus one in place of a brush; the added one
    // keeps colour 0 apart from no brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc);
  }();
  if (registered == 0) throw tolvik::Exception("Cannot register the Agent's window class");
  // A fixed single border with the system menu and the minimise button, centred on the screen.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  // The size of the client area, turned into the outer size for this style. The width of 453 is
  // used again in Layout and, less the two margins of 12, in kListWidth; the three must change
  // together.
  RECT frame{0, 0, 453, 682};
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  // The last argument passes this shell to WindowProc, which receives it with WM_NCCREATE, before
  // this call returns.
  FWindow = CreateWindowExW(0, kWindowClass, Caption().c_str(), style, x, y, width, height, nullptr,
                            nullptr, GetModuleHandleW(nullptr), this);
  if (FWindow == nullptr) throw tolvik::Exception("Cannot create the Agent's window");

  FLogo = Control(L"STATIC", L"", SS_BITMAP, 0);
  FLogoBitmap = static_cast<HBITMAP>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(LogoResource()),
                                                IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
  if (FLogoBitmap != nullptr)
    SendMessageW(FLogo, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(FLogoBitmap));
  // SS_NOPREFIX shows an ampersand in the text as it is; without it the character would vanish and
  // underline the next one.
  FAbout = Control(L"STATIC", L"", SS_LEFT | SS_NOPREFIX, 0);
  FPluginsLabel = Control(L"STATIC", Widen(tolvik::Tr("Plugins:")).c_str(), SS_LEFT, 0);
  const DWORD listStyle = WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_NOCOLUMNHEADER |
                          LVS_SINGLESEL | LVS_SHOWSELALWAYS;
  FPlugins = Control(WC_LISTVIEWW, L"", listStyle, ID_PLUGINS);
  AddColumns(FPlugins, 170, 255);
  FSetupHelp = Control(
      L"STATIC", Widen(tolvik::Tr("Double click on selected item for Setup")).c_str(), SS_LEFT, 0);
  ::ShowWindow(FSetupHelp, SW_HIDE);
  FConnectionsLabel = Control(L"STATIC", Widen(tolvik::Tr("Connected pages:")).c_str(), SS_LEFT, 0);
  FConnections = Control(WC_LISTVIEWW, L"", listStyle | LVS_NOSORTHEADER, ID_CONNECTIONS);
  AddColumns(FConnections, 190, 235);
  FJobsLabel = Control(L"STATIC", Widen(tolvik::Tr("Recent print jobs:")).c_str(), SS_LEFT, 0);
  FJobs = Control(WC_LISTVIEWW, L"", listStyle, ID_JOBS);
  AddColumns(FJobs, 190, 400);
  FOriginsLabel = Control(L"STATIC", Widen(tolvik::Tr("Allowed web pages:")).c_str(), SS_LEFT, 0);
  FOrigins = Control(L"LISTBOX", L"", WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY, ID_ORIGINS);
  FRemoveOrigin = Control(L"BUTTON", Widen(tolvik::Tr("Remove")).c_str(),
                          BS_PUSHBUTTON | WS_TABSTOP, ID_REMOVE_ORIGIN);
  EnableWindow(FRemoveOrigin, FALSE);
  FStatus = Control(L"STATIC", Widen(tolvik::Tr("Status")).c_str(),
                    SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, 0);
  FApply =
      Control(L"BUTTON", Widen(tolvik::Tr("Apply")).c_str(), BS_PUSHBUTTON | WS_TABSTOP, ID_APPLY);
  EnableWindow(FApply, FALSE);
  ::ShowWindow(FApply, SW_HIDE);
  FClose = Control(L"BUTTON", Widen(tolvik::Tr("Close")).c_str(), BS_DEFPUSHBUTTON | WS_TABSTOP,
                   ID_CLOSE);
  Layout();
  // Nothing is connected or printed yet, so both lists start with their note and not as blank
  // boxes.
  ConnectionsChanged({});
  JobsChanged({});
}

// Places the controls from top to bottom, with y as the running position. A width of 0 stands for
// the full 429 pixels. The steps add up to 620 for the bottom row, whose buttons are 26 high and
// end at 646, inside the client height of 682. Moving does not repaint, as the window is not shown
// yet.
void TWin32Shell::Layout() {
  constexpr int m = 12, w = 453 - 2 * m;
  int y = m;
  auto place = [&y](HWND control, int height, int width = 0, int x = 12) {
    MoveWindow(control, x, y, width ? width : w, height, FALSE);
  };
  place(FLogo, 64); y += 70;
  place(FAbout, 62); y += 66;
  place(FPluginsLabel, 16); y += 18;
  place(FPlugins, 90); y += 94;
  place(FSetupHelp, 16); y += 20;
  place(FConnectionsLabel, 16); y += 18;
  place(FConnections, 84); y += 88;
  place(FJobsLabel, 16); y += 18;
  place(FJobs, 120); y += 126;
  place(FOriginsLabel, 16); y += 18;
  // The list and its button share a row: the list ends at 12 + 343 = 355, the button starts at 12
  // + 429 - 80 = 361. Only the second call moves y on.
  place(FOrigins, 64, w - 86);
  place(FRemoveOrigin, 24, 80, m + w - 80); y += 72;
  place(FStatus, 24, w - 172);
  place(FApply, 26, 80, m + w - 170);
  place(FClose, 26, 80, m + w - 80);
}

// SetupEntryAdded counts on this order: "About" is at position 0 and the first separator follows
// it, so a new item or a change ahead of the separator shifts where setup entries go.
void TWin32Shell::BuildMenu() {
  FPopupTray = CreatePopupMenu();
  AppendMenuW(FPopupTray, MF_STRING, ID_MENU_ABOUT, Widen(tolvik::Tr("About")).c_str());
  AppendMenuW(FPopupTray, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(FPopupTray, MF_STRING, ID_MENU_START_AT_LOGIN,
              Widen(tolvik::Tr("Start at login")).c_str());
  AppendMenuW(FPopupTray, MF_STRING | MF_CHECKED, ID_MENU_JOB_NOTES,
              Widen(tolvik::Tr("Notify about print jobs")).c_str());
  AppendMenuW(FPopupTray, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(FPopupTray, MF_STRING, ID_MENU_QUIT, Widen(tolvik::Tr("Quit")).c_str());
}

void TWin32Shell::CreateTrayIcon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = FWindow;
  data.uID = TRAY_ICON_ID;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = WM_TRAY_ICON;
  data.hIcon = TrayIcon();
  const std::wstring tip = FToolTip.empty() ? Caption() : Widen(FToolTip);
  // The field has a fixed size; a longer tip is cut and still ends with a null.
  lstrcpynW(data.szTip, tip.c_str(), ARRAYSIZE(data.szTip));
  FTrayIconCreated = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (!FTrayIconCreated)
    tolvik::LogMessage("No notification area on this desktop: running without a tray icon");
}

void TWin32Shell::RemoveTrayIcon() {
  if (!FTrayIconCreated) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = FWindow;
  data.uID = TRAY_ICON_ID;
  Shell_NotifyIconW(NIM_DELETE, &data);
  FTrayIconCreated = false;
}

// The icon for the current state, or the window class's own icon when the set is not there or has
// none for the state. The handle belongs to the set or the class, so callers must not destroy it.
HICON TWin32Shell::TrayIcon() const {
  HICON icon = FTrayIcons ? FTrayIcons->Icon(FTrayState) : nullptr;
  return icon != nullptr ? icon : reinterpret_cast<HICON>(GetClassLongPtrW(FWindow, GCLP_HICON));
}

void TWin32Shell::MinimizeToTray() {
  ::ShowWindow(FWindow, SW_HIDE);
  if (FController) FController->WindowHidden();
}

int TWin32Shell::RunMessageLoop() {
  MSG message;
  // The result is 0 for the quit message and -1 for an error; comparing with 0 ends the loop for
  // both, where a plain truth test would spin on the error.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // Gives the window the keyboard handling of a dialog, such as Tab between the controls. A
    // message it has taken is already dispatched and must not be dispatched again.
    if (IsDialogMessageW(FWindow, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return FExitCode;
}

void TWin32Shell::RequestStop() {
  tolvik::LogMessage("Stop requested");
  if (FController) FController->Exit();
}

void TWin32Shell::ShowYourself() {
  if (FController) FController->ShowYourself();
}

LRESULT CALLBACK TWin32Shell::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* shell = reinterpret_cast<TWin32Shell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // While CreateWindowExW still runs, the pointer is set but FWindow is not, so those early
  // messages get the default handling. Messages before WM_NCCREATE and after the destructor
  // cleared the pointer do too.
  if (shell == nullptr || shell->FWindow != window)
    return DefWindowProcW(window, message, wParam, lParam);
  LRESULT result = 0;
  bool handled = false;
  // No exception may pass through Windows' own frames that called this procedure. Where the call
  // does not run to its end, handled stays false and the message gets the default handling.
  Guarded("TrayWndProc", [&] {
    result = shell->Handle(message, wParam, lParam);
    handled = true;
  });
  return handled ? result : DefWindowProcW(window, message, wParam, lParam);
}

LRESULT TWin32Shell::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  static const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // The test for 0 matters: if the registration failed the number is 0, which is WM_NULL, the very
  // message ShowTrayMenu posts, and each menu would add the icon again.
  if (message == taskbarCreated && taskbarCreated != 0) {
    // Explorer restarted: the icon is added again.
    FTrayIconCreated = false;
    CreateTrayIcon();
    return 0;
  }
  switch (message) {
  case WM_TRAY_ICON:
    if (!FController) return 0;
    // The icon reports mouse messages in lParam. On a double click the button-down arrives first,
    // so the controller gets TrayLeftClick before TrayDoubleClick.
    switch (LOWORD(lParam)) {
    case WM_LBUTTONDOWN:
      tolvik::LogMessage("WM_LBUTTONDOWN");
      FController->TrayLeftClick();
      return 0;
    case WM_LBUTTONDBLCLK: FController->TrayDoubleClick(); return 0;
    case WM_RBUTTONDOWN: FController->TrayRightClick(); return 0;
    default: return 0;
    }
  case WM_COMMAND:
    OnCommand(LOWORD(wParam), HIWORD(wParam));
    return 0;
  case WM_NOTIFY:
    OnNotify(*reinterpret_cast<const NMHDR*>(lParam));
    return 0;
  case WM_SHOWWINDOW:
    if (wParam && FController) FController->WindowShown();
    break;
  case WM_ACTIVATE:
    // ShowTrayMenu brings the hidden window to the foreground, which activates it as well; the
    // visibility test keeps that from being reported as the user turning to the window.
    if (LOWORD(wParam) != WA_INACTIVE && IsWindowVisible(FWindow) && FController)
      FController->WindowActivated();
    break;
  case WM_CLOSE:
    // The window hides; only an exit closes it. A close of the hidden window cannot be the
    // user's: it is a request from outside (taskkill, the session ending) and ends the program.
    if (FController && !FController->Closing()) {
      if (IsWindowVisible(FWindow)) {
        MinimizeToTray();
        return 0;
      }
      RequestStop();
      return 0;
    }
    PostQuitMessage(FExitCode);
    return 0;
  case WM_CLOSE_FOR_GOOD:
    PostQuitMessage(FExitCode);
    return 0;
  case WM_QUERYENDSESSION:
    return TRUE;
  case WM_ENDSESSION:
    // wParam is false when the end of the session was called off; the server then goes on running.
    if (wParam && FController) {
      // The session ends once this returns: the server stops now, in order.
      FController->Close();
    }
    return 0;
  default:
    break;
  }
  return DefWindowProcW(FWindow, message, wParam, lParam);
}

void TWin32Shell::OnCommand(int id, int code) {
  switch (id) {
  // The button takes the same way as the caption's close box, so it hides the visible window and
  // does not end the program.
  case ID_CLOSE: SendMessageW(FWindow, WM_CLOSE, 0, 0); return;
  case ID_APPLY: FController->Apply(); return;
  case ID_REMOVE_ORIGIN: {
    const LRESULT row = SendMessageW(FOrigins, LB_GETCURSEL, 0, 0);
    if (row == LB_ERR) return;
    const LRESULT length = SendMessageW(FOrigins, LB_GETTEXTLEN, static_cast<WPARAM>(row), 0);
    // The length leaves out the closing null, but LB_GETTEXT writes it, hence one character more
    // and the trimming afterwards. The text is copied out before the controller is called, since
    // AllowedOriginsChanged empties the list.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    SendMessageW(FOrigins, LB_GETTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(length));
    FController->RemoveAllowedOrigin(Narrow(text));
    return;
  }
  case ID_ORIGINS:
    if (code == LBN_SELCHANGE)
      EnableWindow(FRemoveOrigin, SendMessageW(FOrigins, LB_GETCURSEL, 0, 0) != LB_ERR);
    return;
  default:
    // Lower ids that no case takes are ignored, among them IDCANCEL (2), which the dialog keyboard
    // handling sends for Escape.
    if (id >= ID_MENU_ABOUT) RunMenuCommand(id);
    return;
  }
}

// Carries out a menu pick. The two ticked items ask the controller for the opposite of the last
// state it reported; the flag and the tick change only when it answers with StartAtLoginChanged or
// JobNotificationsChanged. The fixed ids are tested first, then the setup range: with three
// entries, 2102 is entry 2 and 2103 is nothing.
void TWin32Shell::RunMenuCommand(int id) {
  if (id == ID_MENU_ABOUT) {
    FController->RestoreFromTray();
  } else if (id == ID_MENU_START_AT_LOGIN) {
    FController->SetStartAtLogin(!FStartAtLogin);
  } else if (id == ID_MENU_JOB_NOTES) {
    FController->SetJobNotifications(!FJobNotes);
  } else if (id == ID_MENU_QUIT) {
    FController->Exit();
  } else if (id >= ID_MENU_SETUP_FIRST &&
             id < ID_MENU_SETUP_FIRST + static_cast<int>(FSetupEntries.size())) {
    // Takes back the topmost place that ShowTrayMenu gave the window, so that it does not stay
    // above what the setup opens.
    SetWindowPos(FWindow, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    FController->SetupEntryClicked(static_cast<std::size_t>(id - ID_MENU_SETUP_FIRST));
  }
}

// Relies on row n of the list being item n of the controller's plug-ins, which PluginAdded keeps
// by appending and PluginRemoved by deleting at the same index. The help line shows only for a
// selected item whose Tag is 1; losing the selection gives row -1 and hides it.
void TWin32Shell::OnNotify(const NMHDR& header) {
  if (header.idFrom != ID_PLUGINS) return;
  if (header.code == LVN_ITEMCHANGED) {
    const int row = SelectedRow(FPlugins);
    const auto& items = FController->Plugins().Items();
    const bool setup = row >= 0 && static_cast<std::size_t>(row) < items.size() &&
                       items[static_cast<std::size_t>(row)].Tag == 1;
    ::ShowWindow(FSetupHelp, setup ? SW_SHOW : SW_HIDE);
  } else if (header.code == NM_DBLCLK) {
    const int row = SelectedRow(FPlugins);
    if (row >= 0) FController->PluginDoubleClicked(static_cast<std::size_t>(row));
  }
}

void TWin32Shell::ShowStatus(const std::string& text) {
  SetWindowTextW(FStatus, Widen(text).c_str());
}

void TWin32Shell::ShowWarning(const std::string& text) {
  // Logged first, because the message box below does not return until the user closes it.
  tolvik::LogWarning(text);
  // With nobody at a desktop a box would wait for ever; the log has it.
  if (FPromptsPossible)
    MessageBoxW(FWindow, Widen(text).c_str(), Caption().c_str(), MB_OK | MB_ICONWARNING);
}

void TWin32Shell::ShowError(const std::string& text) {
  tolvik::LogError(text);
  if (FPromptsPossible)
    MessageBoxW(FWindow, Widen(text).c_str(), Caption().c_str(), MB_OK | MB_ICONERROR);
}

// Shows a balloon at the tray icon, and does nothing without one. Only NIF_INFO is set, so the
// icon and its tip stay as they are; title and text are cut to the fixed sizes of their fields.
void TWin32Shell::Balloon(const std::wstring& title, const std::string& text, DWORD icon) {
  if (!FTrayIconCreated) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = FWindow;
  data.uID = TRAY_ICON_ID;
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = icon;
  lstrcpynW(data.szInfoTitle, title.c_str(), ARRAYSIZE(data.szInfoTitle));
  lstrcpynW(data.szInfo, Widen(text).c_str(), ARRAYSIZE(data.szInfo));
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TWin32Shell::ShowTrayNote(const std::string& text) {
  Balloon(Caption(), text, NIIF_WARNING);
}

// With the name "Scale" and the text "1,2" the row reads "Scale (channels 1,2)"; the comma picks
// the plural. Without a friendly name the text stands alone. The current row count is the index
// behind the last row, so the new row is appended.
void TWin32Shell::PluginAdded(const TPluginItem& item) {
  // The friendly name the tray menu offers the setup under, and the channels the plug-in serves.
  const std::string heading =
      item.Data.FriendlyName.empty()
          ? item.Text
          : FillIn(item.Text.find(',') == std::string::npos ? tolvik::Tr("%1 (channel %2)")
                                                            : tolvik::Tr("%1 (channels %2)"),
                   {item.Data.FriendlyName, item.Text});
  const int rows = static_cast<int>(SendMessageW(FPlugins, LVM_GETITEMCOUNT, 0, 0));
  AddRow(FPlugins, rows, heading, item.LibFileName);
}

void TWin32Shell::PluginRemoved(std::size_t index) {
  SendMessageW(FPlugins, LVM_DELETEITEM, index, 0);
}

// Position and id both come from the number of entries so far: with three present, the new one
// goes to position 4 with id 2103. The entry is therefore stored last, and its index is what
// RunMenuCommand works back from the id.
void TWin32Shell::SetupEntryAdded(const TSetupEntry& entry) {
  // After "About" and the entries before it, ahead of the separator.
  const UINT position = static_cast<UINT>(1 + FSetupEntries.size());
  InsertMenuW(FPopupTray, position, MF_BYPOSITION | MF_STRING,
              ID_MENU_SETUP_FIRST + FSetupEntries.size(), Widen(entry.Text).c_str());
  FSetupEntries.push_back(entry);
}

void TWin32Shell::ApplyEnabled(bool enabled) {
  EnableWindow(FApply, enabled ? TRUE : FALSE);
}

void TWin32Shell::AllowedOriginsChanged(const std::vector<std::string>& origins) {
  SendMessageW(FOrigins, LB_RESETCONTENT, 0, 0);
  for (const std::string& origin : origins)
    SendMessageW(FOrigins, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(origin).c_str()));
  // Refilling the list drops the selection without sending LBN_SELCHANGE, so the button has to be
  // disabled here.
  EnableWindow(FRemoveOrigin, FALSE);
}

// Returns at once; answer is called later on this thread, with false also when the dialog could
// not be shown.
void TWin32Shell::PromptOrigin(const std::string& question, std::function<void(bool)> answer) {
  // The dialog runs its own loop on a thread of its own, so the Agent goes on serving while the
  // question is open; the answer comes back to this thread, and is dropped if the shell went.
  std::weak_ptr<void> alive = FAlive;
  std::shared_ptr<solvanta::IOwnerDispatcher> back = FDispatcher;
  // The thread is detached and can outlive the shell, so it captures only copies, a shared hold on
  // the dispatcher and a weak mark of life, never this. The captions are translated here, before
  // the thread starts.
  std::thread([caption = Caption(), text = Widen(question), allow = Widen(tolvik::Tr("Allow")),
               deny = Widen(tolvik::Tr("Deny")), answer = std::move(answer), alive, back] {
    const bool allowed = AskOrigin(caption, text, allow, deny);
    back->Post([alive, answer, allowed] {
      // Tested when the answer arrives and not when it is posted, because the shell can go in
      // between.
      if (!alive.expired()) answer(allowed);
    });
  }).detach();
  Balloon(Caption(), question, NIIF_INFO);
}

void TWin32Shell::ShowWindow() {
  SetWindowPos(FWindow, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  ::ShowWindow(FWindow, SW_SHOW);
  SetForegroundWindow(FWindow);
}

void TWin32Shell::ShowTrayMenu() {
  POINT at{};
  GetCursorPos(&at);
  SetWindowPos(FWindow, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // The window must be in the foreground before the menu opens, even while hidden, or a click
  // elsewhere would not close the menu.
  SetForegroundWindow(FWindow);
  const int id = static_cast<int>(TrackPopupMenu(FPopupTray, TPM_RETURNCMD | TPM_RIGHTBUTTON,
                                                 at.x, at.y, 0, FWindow, nullptr));
  // The menu closes when the user clicks elsewhere only after a message reached the window.
  PostMessageW(FWindow, WM_NULL, 0, 0);
  // With TPM_RETURNCMD the pick comes back as the result and not as WM_COMMAND; 0 means the menu
  // was closed without one.
  if (id != 0) RunMenuCommand(id);
}

// Only ends the message loop, by way of Handle; the window itself is destroyed later, in the
// destructor.
void TWin32Shell::Quit() {
  FClosedForGood = true;
  PostMessageW(FWindow, WM_CLOSE_FOR_GOOD, 0, 0);
}

// Takes the full list each time and rebuilds the rows from nothing. The widths are set again
// before filling, since the note for an empty list may have taken the whole width.
void TWin32Shell::ConnectionsChanged(const std::vector<TConnectionInfo>& connections) {
  SendMessageW(FConnections, LVM_DELETEALLITEMS, 0, 0);
  if (connections.empty()) return ShowNothing(FConnections, tolvik::Tr("No page is connected"));
  SetColumns(FConnections, 190, 235);
  int row = 0;
  for (const TConnectionInfo& connection : connections) {
    const std::string who = connection.Origin.empty()
                                ? tolvik::Tr("A program with the Agent's secret")
                                : connection.Origin;
    AddRow(FConnections, row++, who, ConnectionLine(connection));
  }
}

void TWin32Shell::JobsChanged(const std::vector<TJobInfo>& jobs) {
  SendMessageW(FJobs, LVM_DELETEALLITEMS, 0, 0);
  if (jobs.empty()) return ShowNothing(FJobs, tolvik::Tr("No job since the Agent started"));
  // Wider than the list: a failure's reason can be read by scrolling or in the row's tip.
  SetColumns(FJobs, 190, 400);
  int row = 0;
  for (const TJobInfo& job : jobs) {
    std::string title = job.Title.empty() ? tolvik::Tr("(untitled)") : job.Title;
    // The bytes E2 86 92 are an arrow to the right in UTF-8: the title, then the printer it goes
    // to.
    if (!job.Printer.empty()) title += " \xE2\x86\x92 " + job.Printer;
    AddRow(FJobs, row++, title, JobLine(job));
  }
}

// State and tip are stored before the test for the icon, so that an icon made later, in Open or
// after Explorer restarts, starts with the current ones.
void TWin32Shell::TrayStateChanged(TTrayState state, const std::string& toolTip) {
  FTrayState = state;
  FToolTip = toolTip;
  if (!FTrayIconCreated) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = FWindow;
  data.uID = TRAY_ICON_ID;
  data.uFlags = NIF_ICON | NIF_TIP;
  data.hIcon = TrayIcon();
  lstrcpynW(data.szTip, Widen(toolTip).c_str(), ARRAYSIZE(data.szTip));
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TWin32Shell::ShowNotification(const std::string& title, const std::string& text,
                                   TNoteKind kind) {
  Balloon(Widen(title), text, kind == TNoteKind::Warning ? NIIF_WARNING : NIIF_INFO);
}

// An empty address is what tells that the server is not listening. The text is three lines:
// product and version, description, address.
void TWin32Shell::AboutChanged(const TAboutInfo& about) {
  const std::string address = about.Address.empty()
                                  ? std::string(tolvik::Tr("The server is not listening."))
                                  : FillIn(tolvik::Tr("Listening on %1"), {about.Address});
  const std::string text = about.Product + " " + about.Version + "\n" + about.Description + "\n" + address;
  SetWindowTextW(FAbout, Widen(text).c_str());
}

// The stored flag is what the next menu pick inverts, so it and the tick must change together.
void TWin32Shell::StartAtLoginChanged(bool enabled) {
  FStartAtLogin = enabled;
  CheckMenuItem(FPopupTray, ID_MENU_START_AT_LOGIN, MF_BYCOMMAND | (enabled ? MF_CHECKED : MF_UNCHECKED));
}

void TWin32Shell::JobNotificationsChanged(bool enabled) {
  FJobNotes = enabled;
  CheckMenuItem(FPopupTray, ID_MENU_JOB_NOTES, MF_BYCOMMAND | (enabled ? MF_CHECKED : MF_UNCHECKED));
}

void TWin32Shell::RunLater(std::function<void()> call) {
  // Queued to this thread's loop; dropped with the shell when it goes first.
  std::weak_ptr<void> alive = FAlive;
  FDispatcher->Post([alive, call = std::move(call)] {
    // The mark is tested when the call's turn comes, so a call queued before the shell was
    // destroyed does not run after it.
    if (!alive.expired()) Guarded("RunLater", [&] { call(); });
  });
}

} // namespace pylox
