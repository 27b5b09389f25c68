// The Agent's Windows parts in this process: the dispatcher onto the thread's message loop (order,
// calls from other threads, calls dropped with the dispatcher), the instance name and the named
// mutex, the Run key entry (in a key of the test's own), the HMAC on CNG against the standard's
// test vector, and of the shell the tray icon of each state, the origin question and the texts of
// the window and the tray menu in the user's language.
#include "agent/hmac_sha256.h"
#include "agent/one_instance.h"
#include "agent/owner_dispatcher.h"
#include "agent/websocket_server.h"
#include "agent/win32/run_key_autostart.h"
#include "agent/win32/win32_shell.h"
#include "platform/win32/wide.h"
#include "runtime/translate.h"

#include <gtest/gtest.h>

#include <windows.h>
#undef ERROR // GDI's, which this test has (to read the icons back)

#include <commctrl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the thread's messages until done() or ms passed.
template <typename F> bool PumpUntil(F done, DWORD ms) {
  const ULONGLONG until = GetTickCount64() + ms;
  MSG message;
  while (!done()) {
    if (GetTickCount64() > until) return false;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(1);
  }
  return true;
}

TEST(Win32Dispatcher, RunsCallsOnItsThreadInPostedOrder) {
  auto dispatcher = solvanta::MakeThreadDispatcher();
  const DWORD owner = GetCurrentThreadId();
  std::vector<int> seen;
  std::vector<DWORD> threads;
  std::thread poster([&] {
    for (int i = 0; i < 500; ++i)
      dispatcher->Post([&, i] {
        seen.push_back(i);
        threads.push_back(GetCurrentThreadId());
      });
  });
  poster.join();
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 500; }, 10000));
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
    ASSERT_EQ(threads[static_cast<std::size_t>(i)], owner);
  }
}

TEST(Win32Dispatcher, DropsCallsStillQueuedWhenItGoes) {
  bool ran = false, later = false;
  {
    auto dispatcher = solvanta::MakeThreadDispatcher();
    dispatcher->Post([&] { ran = true; });
  }
  auto next = solvanta::MakeThreadDispatcher();
  next->Post([&] { later = true; });
  ASSERT_TRUE(PumpUntil([&] { return later; }, 10000));
  EXPECT_FALSE(ran);
}

TEST(Win32InstanceName, FollowsTheCommandLine) {
  struct TCase {
    std::string Source, Name;
  } cases[] = {
      {"abc", "YWJj"},
      {"A B C", "YWJj"},           // spaces removed, lower case
      {"C:\\Agent.exe", "YzpcYWdlbnQuZXhl"},
      {"\xC3\x84", "w6Q="},        // "Ä" folds to "ä" (UTF-8 c3 a4)
      {"???", "Pz8_"},             // "/" of base64 becomes "_"
      {">>>", "Pj4_"},             // and so does "+"
  };
  for (const TCase& c : cases) EXPECT_EQ(tolvik::InstanceName(c.Source), c.Name) << c.Source;
}

TEST(Win32InstanceName, SecondHolderOfANameFails) {
  const std::string name = "SolvantaInstanceTest" + std::to_string(GetCurrentProcessId());
  EXPECT_TRUE(tolvik::HoldInstanceName(name, false));
  // The mutex is held by this process: a second holder (here the same process asking again, as a
  // second process would find it) sees it existing.
  EXPECT_FALSE(tolvik::HoldInstanceName(name, false));
  EXPECT_FALSE(tolvik::HoldInstanceName(std::string(tolvik::INSTANCE_NAME_MAX + 1, 'a'), false));
  tolvik::ReleaseInstance();
}

TEST(Win32RunKey, WritesReadsAndRemovesTheEntry) {
  const std::wstring key =
      L"Software\\SolvantaTests\\Run" + std::to_wstring(GetCurrentProcessId());
  pylox::TRunKeyAutostart autostart("C:\\Program Files\\Solvanta\\Solvanta.Channels.Agent.exe", key);
  EXPECT_FALSE(autostart.Enabled());
  autostart.SetEnabled(true);
  EXPECT_TRUE(autostart.Enabled());
  wchar_t data[512] = {};
  DWORD bytes = sizeof data;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key.c_str(), pylox::RUN_VALUE_NAME, RRF_RT_REG_SZ,
                         nullptr, data, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(data), L"\"C:\\Program Files\\Solvanta\\Solvanta.Channels.Agent.exe\"");
  // An entry naming another program is not this one's.
  pylox::TRunKeyAutostart other("C:\\Other\\Agent.exe", key);
  EXPECT_FALSE(other.Enabled());
  autostart.SetEnabled(false);
  EXPECT_FALSE(autostart.Enabled());
  autostart.SetEnabled(false); // removing an absent entry is no error
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\SolvantaTests");
}

// The installation's entry starts the Agent for every user; a user turns it off for themselves,
// and a start by it then ends at once.
TEST(Win32RunKey, TheMachinesEntryIsTurnedOffAndOnForThisUserOnly) {
  const std::wstring tests = L"Software\\SolvantaTests\\Machine" + std::to_wstring(GetCurrentProcessId());
  const std::wstring userRun = tests + L"\\Run", machineRun = tests + L"\\MachineRun",
                     settings = tests + L"\\Agent";
  HKEY machine = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, machineRun.c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &machine, nullptr),
            ERROR_SUCCESS);
  const std::wstring command = L"\"C:\\Program Files (x86)\\Solvanta Channels\\Agent.exe\" /login";
  RegSetValueExW(machine, pylox::RUN_VALUE_NAME, 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(command.c_str()),
                 static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(machine);
  const auto userValue = [&](const std::wstring& key, const wchar_t* name) {
    return RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY, nullptr, nullptr,
                        nullptr) == ERROR_SUCCESS;
  };

  pylox::TRunKeyAutostart autostart("C:\\Program Files (x86)\\Solvanta Channels\\Agent.exe",
                                    userRun, machineRun, settings);
  EXPECT_TRUE(autostart.Enabled());
  EXPECT_FALSE(pylox::TRunKeyAutostart::MachineStartTurnedOff(settings));
  autostart.SetEnabled(false);
  EXPECT_FALSE(autostart.Enabled());
  EXPECT_TRUE(pylox::TRunKeyAutostart::MachineStartTurnedOff(settings));
  EXPECT_FALSE(userValue(userRun, pylox::RUN_VALUE_NAME));
  autostart.SetEnabled(true);
  EXPECT_TRUE(autostart.Enabled());
  EXPECT_FALSE(pylox::TRunKeyAutostart::MachineStartTurnedOff(settings));
  // The machine's entry starts it: no second entry of the user's.
  EXPECT_FALSE(userValue(userRun, pylox::RUN_VALUE_NAME));
  EXPECT_FALSE(userValue(settings, pylox::MACHINE_START_VALUE));

  RegDeleteTreeW(HKEY_CURRENT_USER, tests.c_str());
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, machineRun.c_str(), KEY_WOW64_32KEY, 0);
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, tests.c_str(), KEY_WOW64_32KEY, 0);
  RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\SolvantaTests");
}

// The machine's entry adds its argument last; the instance is the one the user's start makes.
TEST(Win32RunKey, TheLoginArgumentIsKnownAndLeftOutOfTheInstance) {
  const struct {
    std::string Line, Without;
  } cases[] = {
      {"C:\\A\\Agent.exe /login", "C:\\A\\Agent.exe"},
      {"C:\\A\\Agent.exe /LOGIN", "C:\\A\\Agent.exe"},
      {"C:\\A\\Agent.exe", "C:\\A\\Agent.exe"},
      {"C:\\A\\Agent.exe road", "C:\\A\\Agent.exe road"},
      {"C:\\A\\Agent.exe x/login", "C:\\A\\Agent.exe x/login"},
      {"/login", "/login"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pylox::WithoutMachineLoginArgument(c.Line), c.Without) << c.Line;
  EXPECT_TRUE(pylox::IsMachineLoginArgument("/Login"));
  EXPECT_FALSE(pylox::IsMachineLoginArgument("/logout"));
  EXPECT_FALSE(pylox::IsMachineLoginArgument("-login"));
}

TEST(Win32Hmac, MatchesTheStandardVector) {
  // RFC 4231, test case 2.
  const std::string key = "Jefe";
  std::array<unsigned char, pylox::HMAC_SHA256_BYTES> out{};
  ASSERT_TRUE(pylox::HmacSha256(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                                "what do ya want for nothing?", out));
  std::string hex;
  for (unsigned char b : out) {
    static const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// No TLS library in this build: wss is refused, never served in the clear, and plain ws still
// listens after it.
TEST(Win32WebSocketServer, RefusesWssAndServesWs) {
  solvanta::TsgWebSocketServer server;
  server.SetTlsFiles("cert.pem", "key.pem");
  try {
    server.Start("127.0.0.1", 0, true);
    FAIL() << "wss started without TLS";
  } catch (const solvanta::ETlsSetup& e) {
    EXPECT_NE(std::string(e.what()).find("Protocol=ws"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(server.Active());
  server.Start("127.0.0.1", 0, false);
  EXPECT_TRUE(server.Active());
  server.Stop();
}

// An icon's pixels as the system keeps them: top-down rows of 0xAARRGGBB.
struct TIconPixels {
  int Size = 0;
  std::vector<std::uint32_t> Pixels;
  std::uint32_t At(int x, int y) const { return Pixels[static_cast<std::size_t>(y * Size + x)]; }
};

std::optional<TIconPixels> ReadIcon(HICON icon) {
  ICONINFO parts{};
  if (icon == nullptr || !GetIconInfo(icon, &parts)) return std::nullopt;
  std::optional<TIconPixels> read;
  BITMAP shape{};
  if (parts.hbmColor != nullptr && GetObjectW(parts.hbmColor, sizeof shape, &shape) != 0 &&
      shape.bmWidth == shape.bmHeight) {
    TIconPixels pixels{shape.bmWidth, std::vector<std::uint32_t>(
                                          static_cast<std::size_t>(shape.bmWidth * shape.bmWidth))};
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = pixels.Size;
    info.bmiHeader.biHeight = -pixels.Size;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC dc = CreateCompatibleDC(nullptr);
    if (GetDIBits(dc, parts.hbmColor, 0, static_cast<UINT>(pixels.Size), pixels.Pixels.data(), &info,
                  DIB_RGB_COLORS) == pixels.Size)
      read = std::move(pixels);
    DeleteDC(dc);
  }
  DeleteObject(parts.hbmColor);
  DeleteObject(parts.hbmMask);
  return read;
}

// Opaque and within a step or two of rgb in each channel (rounding of the antialiased drawing).
bool IsColour(std::uint32_t pixel, std::uint32_t rgb) {
  if ((pixel >> 24) != 0xFF) return false;
  for (int shift : {16, 8, 0})
    if (std::abs(static_cast<int>((pixel >> shift) & 0xFF) - static_cast<int>((rgb >> shift) & 0xFF)) > 2)
      return false;
  return true;
}

constexpr std::uint32_t AGENT_BLUE = 0x1F5F99; // the ground of the Agent's own picture
constexpr pylox::TTrayState TRAY_STATES[] = {pylox::TTrayState::Stopped, pylox::TTrayState::Listening,
                                             pylox::TTrayState::Connected, pylox::TTrayState::Printing};

// The icon of each state is the Agent's own picture with the state's colour at the centre of the
// mark (a disc in the lower right corner, as on Linux), and no two states look alike. The window
// shows the Agent's own icon too, not the stock one.
TEST(Win32TrayIcon, EachStateShowsItsColourOnTheAgentsIcon) {
  pylox::TWin32Shell shell;
  const struct {
    pylox::TTrayState State;
    std::uint32_t Colour;
  } cases[] = {{pylox::TTrayState::Stopped, 0x8A8A8A},
               {pylox::TTrayState::Listening, 0xF2B134},
               {pylox::TTrayState::Connected, 0x2EA043},
               {pylox::TTrayState::Printing, 0x2F7DE1}};
  std::vector<TIconPixels> seen;
  for (const auto& c : cases) {
    shell.TrayStateChanged(c.State, "tip");
    const std::optional<TIconPixels> icon = ReadIcon(shell.TrayIcon());
    ASSERT_TRUE(icon) << static_cast<int>(c.State);
    ASSERT_EQ(icon->Size, GetSystemMetrics(SM_CXSMICON));
    const int mark = static_cast<int>(icon->Size * 0.75 - 0.5); // the disc's centre
    EXPECT_TRUE(IsColour(icon->At(mark, mark), c.Colour))
        << static_cast<int>(c.State) << ": " << std::hex << icon->At(mark, mark);
    // Left of the middle, far from the mark and the picture's lines: its ground.
    EXPECT_TRUE(IsColour(icon->At(icon->Size / 8, icon->Size / 2), AGENT_BLUE))
        << std::hex << icon->At(icon->Size / 8, icon->Size / 2);
    for (const TIconPixels& other : seen) EXPECT_NE(other.Pixels, icon->Pixels);
    seen.push_back(*icon);
  }
  const std::optional<TIconPixels> own =
      ReadIcon(reinterpret_cast<HICON>(GetClassLongPtrW(shell.Window(), GCLP_HICON)));
  ASSERT_TRUE(own);
  EXPECT_TRUE(IsColour(own->At(own->Size / 8, own->Size / 2), AGENT_BLUE))
      << std::hex << own->At(own->Size / 8, own->Size / 2);
}

bool IconAlive(HICON icon) {
  ICONINFO parts{};
  if (!GetIconInfo(icon, &parts)) return false;
  DeleteObject(parts.hbmColor);
  DeleteObject(parts.hbmMask);
  return true;
}

// While printing the state changes with every job: a change must leave no icon or bitmap behind,
// and the shell's icons go with it.
TEST(Win32TrayIcon, StateChangesLeaveNothingBehind) {
  std::set<HICON> shown;
  {
    pylox::TWin32Shell shell;
    for (pylox::TTrayState state : TRAY_STATES) shell.TrayStateChanged(state, "warm-up");
    const DWORD gdiBefore = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    const DWORD userBefore = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
    for (int i = 0; i < 2000; ++i) {
      shell.TrayStateChanged(TRAY_STATES[i % 4], "tip " + std::to_string(i));
      shown.insert(shell.TrayIcon());
    }
    // Every icon shown and no longer shown is gone; at most one per state lives on.
    std::size_t alive = 0;
    for (HICON icon : shown) alive += IconAlive(icon) ? 1 : 0;
    EXPECT_LE(alive, 4u);
    EXPECT_GE(alive, 1u);
    // The counts of the process's GDI and USER objects. Wine does not keep them (it answers 0
    // for a process that plainly has objects); there the check above is all there is.
    if (gdiBefore != 0 && userBefore != 0) {
      EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), gdiBefore);
      EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS), userBefore);
    } else {
      std::printf("GetGuiResources counts nothing here; the object counts are not compared\n");
    }
  }
  std::size_t outlived = 0;
  for (HICON icon : shown) outlived += IconAlive(icon) ? 1 : 0;
  EXPECT_EQ(outlived, 0u) << "icons outlived their shell";
}

// The origin question's dialog of this process (not the Agent's window of the same caption), and
// its buttons' texts. Wine's task dialog is made of ordinary child controls the test can read.
struct TPromptWindow {
  HWND Dialog = nullptr;
  std::vector<std::pair<std::wstring, HWND>> Buttons;
};

TPromptWindow FindPrompt() {
  TPromptWindow found;
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        wchar_t kind[64] = {}, title[128] = {};
        GetClassNameW(window, kind, ARRAYSIZE(kind));
        GetWindowTextW(window, title, ARRAYSIZE(title));
        if (process != GetCurrentProcessId() || !IsWindowVisible(window) ||
            std::wstring(kind) != L"#32770" ||
            title != platform::win32::Widen(tolvik::Tr(pylox::WIN32_WINDOW_CAPTION)))
          return TRUE;
        reinterpret_cast<TPromptWindow*>(data)->Dialog = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&found));
  if (found.Dialog == nullptr) return found;
  EnumChildWindows(
      found.Dialog,
      [](HWND child, LPARAM data) -> BOOL {
        wchar_t kind[64] = {}, text[128] = {};
        GetClassNameW(child, kind, ARRAYSIZE(kind));
        GetWindowTextW(child, text, ARRAYSIZE(text));
        if (lstrcmpiW(kind, L"Button") == 0 && IsWindowVisible(child))
          reinterpret_cast<TPromptWindow*>(data)->Buttons.emplace_back(text, child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

// The question's buttons say what they do, in the user's language; only Allow allows, and Escape
// or closing the dialog deny. The answer comes on the shell's thread while it goes on running.
TEST(Win32OriginPrompt, OnlyAllowAllows) {
  enum class TAct { Allow, Deny, Escape, Close };
  const struct {
    tolvik::TLanguage Language;
    const wchar_t* AllowText;
    const wchar_t* DenyText;
    TAct Act;
    bool Allowed;
  } cases[] = {
      {tolvik::TLanguage::English, L"Allow", L"Deny", TAct::Allow, true},
      {tolvik::TLanguage::English, L"Allow", L"Deny", TAct::Deny, false},
      {tolvik::TLanguage::English, L"Allow", L"Deny", TAct::Escape, false},
      {tolvik::TLanguage::English, L"Allow", L"Deny", TAct::Close, false},
      {tolvik::TLanguage::German, L"Zulassen", L"Ablehnen", TAct::Allow, true},
  };
  // The process's language comes back however the test ends.
  struct TLanguageBack {
    tolvik::TLanguage Was = tolvik::UserLanguage();
    ~TLanguageBack() { tolvik::SetUserLanguage(Was); }
  } languageBack;
  pylox::TWin32Shell shell;
  const DWORD owner = GetCurrentThreadId();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(++n);
    tolvik::SetUserLanguage(c.Language);
    std::optional<bool> answer;
    DWORD answeredOn = 0;
    shell.PromptOrigin("Allow https://page.test to use the printers of this computer?",
                       [&](bool allowed) {
                         answer = allowed;
                         answeredOn = GetCurrentThreadId();
                       });
    TPromptWindow prompt;
    ASSERT_TRUE(PumpUntil(
        [&] {
          prompt = FindPrompt();
          return prompt.Dialog != nullptr && prompt.Buttons.size() >= 2;
        },
        20000));
    ASSERT_EQ(prompt.Buttons.size(), 2u);
    EXPECT_EQ(prompt.Buttons[0].first, c.AllowText);
    EXPECT_EQ(prompt.Buttons[1].first, c.DenyText);
    EXPECT_FALSE(answer); // nothing before the user answers
    switch (c.Act) {
    case TAct::Allow: SendMessageW(prompt.Buttons[0].second, BM_CLICK, 0, 0); break;
    case TAct::Deny: SendMessageW(prompt.Buttons[1].second, BM_CLICK, 0, 0); break;
    case TAct::Escape: {
      // To the control that has the keyboard focus, as a key press reaches it.
      GUITHREADINFO focus{};
      focus.cbSize = sizeof focus;
      GetGUIThreadInfo(GetWindowThreadProcessId(prompt.Dialog, nullptr), &focus);
      PostMessageW(focus.hwndFocus != nullptr ? focus.hwndFocus : prompt.Dialog, WM_KEYDOWN,
                   VK_ESCAPE, 0);
      break;
    }
    case TAct::Close: PostMessageW(prompt.Dialog, WM_CLOSE, 0, 0); break;
    }
    ASSERT_TRUE(PumpUntil([&] { return answer.has_value(); }, 20000));
    EXPECT_EQ(*answer, c.Allowed);
    EXPECT_EQ(answeredOn, owner);
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(prompt.Dialog); }, 10000));
  }
}

// Every text the shell's window shows (its caption, labels, buttons and the lists' rows, first
// column and second) and the tray menu's entries.
std::set<std::wstring> ShownTexts(const pylox::TWin32Shell& shell) {
  std::set<std::wstring> texts;
  wchar_t text[512] = {};
  GetWindowTextW(shell.Window(), text, ARRAYSIZE(text));
  texts.insert(text);
  for (HWND child = GetWindow(shell.Window(), GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    GetWindowTextW(child, text, ARRAYSIZE(text));
    texts.insert(text);
    wchar_t kind[64] = {};
    GetClassNameW(child, kind, ARRAYSIZE(kind));
    if (lstrcmpiW(kind, WC_LISTVIEWW) != 0) continue;
    const int rows = static_cast<int>(SendMessageW(child, LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < rows; ++row)
      for (int column : {0, 1}) {
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = text;
        item.cchTextMax = ARRAYSIZE(text);
        text[0] = L'\0';
        SendMessageW(child, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                     reinterpret_cast<LPARAM>(&item));
        texts.insert(text);
      }
  }
  for (int i = 0; i < GetMenuItemCount(shell.TrayMenu()); ++i)
    if (GetMenuStringW(shell.TrayMenu(), static_cast<UINT>(i), text, ARRAYSIZE(text),
                       MF_BYPOSITION) > 0)
      texts.insert(text);
  return texts;
}

// The window, its lists and the tray menu speak the user's language, with the Linux window's
// German for the same things; names that come from elsewhere (a page, a plug-in, a session, a
// printer) stay as they are.
TEST(Win32ShellTexts, FollowTheUsersLanguage) {
  struct TLanguageBack {
    tolvik::TLanguage Was = tolvik::UserLanguage();
    ~TLanguageBack() { tolvik::SetUserLanguage(Was); }
  } languageBack;
  const struct {
    tolvik::TLanguage Language;
    std::vector<std::wstring> Shown;
    std::wstring Connection, Job;
  } cases[] = {
      {tolvik::TLanguage::English,
       {L"Solvanta - Virtual Channel Server", L"Plugins:", L"Connected pages:",
        L"Allowed web pages:", L"Remove", L"Close", L"Status", L"About", L"Start at login",
        L"Notify about print jobs", L"Quit", L"No page is connected",
        L"No job since the Agent started", L"(untitled) \u2192 LaserJet",
        L"Printer (channel print)", L"Beta (channels beta, gamma)",
        L"A program with the Agent's secret", L"https://page.test",
        L"Solvanta 1.2\nPrints here.\nThe server is not listening."},
       L" \u00B7 sessions s-1, s-2",
       L" \u00B7 job 7"},
      {tolvik::TLanguage::German,
       {L"Solvanta - Virtueller Kanal-Server", L"Plug-ins:", L"Verbundene Seiten:",
        L"Zugelassene Webseiten:", L"Entfernen", L"Schlie\u00DFen", L"Status", L"Info",
        L"Bei der Anmeldung starten", L"\u00DCber Druckauftr\u00E4ge benachrichtigen", L"Beenden",
        L"Keine Seite ist verbunden", L"Kein Auftrag seit dem Start des Agenten",
        L"(ohne Titel) \u2192 LaserJet", L"Printer (Kanal print)",
        L"Beta (Kan\u00E4le beta, gamma)", L"Ein Programm mit dem Geheimnis des Agenten",
        L"https://page.test", L"Solvanta 1.2\nPrints here.\nDer Server ist nicht empfangsbereit."},
       L" \u00B7 Sitzungen s-1, s-2",
       L" \u00B7 Auftrag 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tolvik::LanguageCode(c.Language));
    tolvik::SetUserLanguage(c.Language);
    pylox::TWin32Shell shell;
    pylox::TPluginItem printer;
    printer.Text = "print";
    printer.Data.FriendlyName = "Printer";
    shell.PluginAdded(printer);
    pylox::TPluginItem beta;
    beta.Text = "beta, gamma";
    beta.Data.FriendlyName = "Beta";
    shell.PluginAdded(beta);
    shell.AboutChanged({"Solvanta", "1.2", "Prints here.", ""});
    const std::set<std::wstring> empty = ShownTexts(shell);
    const auto now = std::chrono::system_clock::now();
    shell.ConnectionsChanged({{"1", "", now, {}}, {"2", "https://page.test", now, {"s-1", "s-2"}}});
    pylox::TJobInfo job;
    job.Printer = "LaserJet";
    job.SpoolerJob = 7;
    job.Outcome = pylox::TJobOutcome::Printed;
    job.Began = job.Ended = now;
    shell.JobsChanged({job});
    std::set<std::wstring> shown = ShownTexts(shell);
    shown.insert(empty.begin(), empty.end());
    for (const std::wstring& text : c.Shown)
      EXPECT_TRUE(shown.count(text)) << platform::win32::Narrow(text);
    // The lines under a page and a job: what they begin with, and what ends them.
    const auto endsWith = [](const std::wstring& line, const std::wstring& end) {
      return line.size() >= end.size() &&
             line.compare(line.size() - end.size(), end.size(), end) == 0;
    };
    const std::wstring connection =
        platform::win32::Widen(pylox::ConnectionLine({"2", "", now, {"s-1", "s-2"}}));
    const std::wstring jobLine = platform::win32::Widen(pylox::JobLine(job));
    EXPECT_TRUE(shown.count(connection)) << platform::win32::Narrow(connection);
    EXPECT_TRUE(shown.count(jobLine)) << platform::win32::Narrow(jobLine);
    EXPECT_TRUE(endsWith(connection, c.Connection)) << platform::win32::Narrow(connection);
    EXPECT_TRUE(endsWith(jobLine, c.Job)) << platform::win32::Narrow(jobLine);
    const bool german = c.Language == tolvik::TLanguage::German;
    EXPECT_EQ(connection.rfind(german ? L"seit " : L"since ", 0), 0u)
        << platform::win32::Narrow(connection);
    EXPECT_EQ(jobLine.rfind(german ? L"Gedruckt " : L"Printed ", 0), 0u)
        << platform::win32::Narrow(jobLine);
  }
}

} // namespace
