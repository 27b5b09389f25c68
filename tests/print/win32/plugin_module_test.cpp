// Solvanta.Channels.Print.dll as the Agent hosts it on Windows: loaded by file, it finds the
// channel library through the installation key's "TargetDir_x86" in the registry, binds to the
// instance this host loaded, and serves its channel "print" through this host's tunnel. Requests
// reach the plug-in as data packets through the library's read procedure; printers are those of
// the private CUPS, reached through wine's spooler (run through with_private_cups.sh).
#include "channels/common.h"
#include "print/messages.h"
#include "solvanta/plugin.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace solvanta::print;

namespace {

const wchar_t kInstallKey[] = L"SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox";
const std::string kGuid = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";

std::wstring Wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

struct TSent {
  VC_HANDLE Mgr = 0;
  std::uint32_t Cmd = 0;
  std::string Name;
  TBytes Data;
};
std::vector<TSent> GSent;

std::int32_t SOLVANTA_STDCALL TunnelWrite(VC_HANDLE mgr, const void* buffer, std::int32_t len) {
  const auto packet = pylox::DecodePacket(buffer, static_cast<std::size_t>(len));
  GSent.push_back({mgr, packet.Cmd, packet.Name, packet.Data});
  return 0;
}

// The job reports the plug-in made, copied (its strings live for the call only).
struct TReport {
  std::int32_t Event = 0;
  std::string JobId;
  std::string Title;
  std::string Printer;
  std::string Reason;
  std::int64_t Bytes = 0;
  std::int32_t Pages = 0;
};
std::mutex GReportLock;
std::vector<TReport> GReports;

std::string Narrow(const solvanta_char16* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text)
    out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

void SOLVANTA_STDCALL CollectReport(const TSolvantaJobReport* report) {
  std::lock_guard guard(GReportLock);
  GReports.push_back({report->Event, Narrow(report->JobId), Narrow(report->Title),
                      Narrow(report->Printer), Narrow(report->Reason), report->Bytes,
                      report->Pages});
}

template <typename T> void Bind(HMODULE module, const char* name, T& entry) {
  entry = reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  if (entry == nullptr) throw std::runtime_error(std::string("no export ") + name);
}

class PrintModule : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The installation key names the folder of the deliverables, where the channel library is.
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallKey, 0, nullptr, 0, KEY_WRITE,
                                nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring dir = Wide(SOLVANTA_BIN_DIR_WIN);
    ::RegSetValueExW(key, L"TargetDir_x86", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                     static_cast<DWORD>((dir.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    // The host's own copy of the library, loaded first as the Agent does.
    Library = ::LoadLibraryW((dir + L"Solvanta.Channels.dll").c_str());
    ASSERT_NE(Library, nullptr);
    decltype(&::VirtualChannelSetTunnel) setTunnel = nullptr;
    Bind(Library, "VirtualChannelSetTunnel", setTunnel);
    Module = ::LoadLibraryW(Wide(PRINT_PLUGIN_PATH_WIN).c_str());
    ASSERT_NE(Module, nullptr) << ::GetLastError();
    Bind(Module, "SupportedChannels", SupportedChannels);
    Bind(Module, "GetName", GetName);
    Bind(Module, "IsMainSetup", IsMainSetup);
    Bind(Module, "Setup", Setup);
    Bind(Module, "Init", Init);
    Bind(Module, "Finish", Finish);
    // As the Agent does: the report procedure before the first Init.
    TSetJobReportProcProc setJobReportProc = nullptr;
    Bind(Module, "SetJobReportProc", setJobReportProc);
    setJobReportProc(CollectReport);
    ASSERT_EQ(setTunnel(0, TunnelWrite, &ReadProc), 0);
  }
  static void TearDownTestSuite() { ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kInstallKey); }

  std::int32_t Deliver(VC_HANDLE mgr, std::uint32_t cmd, const TBytes& data = {}) {
    pylox::TFSChannelData packet;
    packet.SourceId = std::to_string(::GetCurrentProcessId());
    packet.Name = "print";
    packet.MgrHandle = mgr;
    packet.PacketNumber = 1;
    packet.Origin = pylox::oriClient;
    packet.Cmd = cmd;
    packet.Data = data;
    const TBytes bytes = pylox::EncodePacket(packet);
    return ReadProc(mgr, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
  // The data packets the plug-in wrote while it served the request.
  std::vector<TBytes> Ask(VC_HANDLE mgr, const TBytes& request) {
    const std::size_t from = GSent.size();
    EXPECT_EQ(Deliver(mgr, VC_CMD_DATA, request), 0);
    std::vector<TBytes> replies;
    for (std::size_t i = from; i < GSent.size(); ++i)
      if (GSent[i].Cmd == VC_CMD_DATA) replies.push_back(GSent[i].Data);
    return replies;
  }

  static inline HMODULE Library = nullptr;
  static inline HMODULE Module = nullptr;
  static inline TSupportedChannelsProc SupportedChannels = nullptr;
  static inline TGetNameProc GetName = nullptr;
  static inline TIsMainSetupProc IsMainSetup = nullptr;
  static inline TSetupProc Setup = nullptr;
  static inline TInitProc Init = nullptr;
  static inline TFinishProc Finish = nullptr;
  static inline TReadWriteCallback ReadProc = nullptr;
};

TEST_F(PrintModule, AnswersTheContractsQuestionsWithoutInit) {
  char16_t buffer[16] = u"untouched";
  std::int32_t size = 4;
  EXPECT_EQ(SupportedChannels(buffer, &size), SOLVANTA_PLUGIN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(std::u16string(buffer), u"untouched");
  size = 5;
  EXPECT_EQ(SupportedChannels(buffer, &size), 5);
  EXPECT_EQ(std::u16string(buffer), u"print");
  char16_t name[8] = {};
  EXPECT_EQ(GetName(name), 7);
  EXPECT_EQ(std::u16string(name), u"Printer");
  EXPECT_EQ(IsMainSetup(), SOLVANTA_TRUE);
}

// The window's picture as a 24-bit BMP file, for a person to look at.
void SaveWindowPicture(HWND window, const std::string& path) {
  RECT rect{};
  ::GetWindowRect(window, &rect);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
  ::SelectObject(memory, old);
  BITMAPINFOHEADER info{};
  info.biSize = sizeof info;
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  const DWORD stride = ((static_cast<DWORD>(width) * 3 + 3) / 4) * 4;
  std::vector<char> bits(stride * static_cast<DWORD>(height));
  ::GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), bits.data(),
              reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(bits.size());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&info), sizeof info);
  out.write(bits.data(), static_cast<std::streamsize>(bits.size()));
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
}

// The plug-in's configuration file as the user's roaming folder holds it.
std::string AppDataConfig() {
  wchar_t folder[MAX_PATH] = {};
  if (::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder) != S_OK) return {};
  return (fs::path(folder) / "Solvanta" / "LocalServer.ini").string();
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A shown text in UTF-8, as the expected texts are written.
std::string Utf8(const wchar_t* text) {
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.pop_back();
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  std::wstring out(text.size() + 1, L'\0');
  const int chars =
      ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), static_cast<int>(out.size()));
  out.resize(chars > 0 ? static_cast<std::size_t>(chars - 1) : 0);
  return out;
}

std::string WindowText(HWND window) {
  wchar_t text[512] = {};
  ::GetWindowTextW(window, text, 512);
  return Utf8(text);
}

// The setup window's question box, of the caption given, once it shows its question (its text
// in question); null when none came within the seconds given.
HWND WaitForQuestion(const std::string& caption, std::string& question, int seconds = 10) {
  const std::wstring title = FromUtf8(caption);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    HWND box = ::FindWindowW(L"#32770", title.c_str());
    if (box == nullptr || ::GetDlgItem(box, IDNO) == nullptr) continue;
    for (HWND child = ::GetWindow(box, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
      const std::string text = WindowText(child);
      if (text.find('?') != std::string::npos) {
        question = text;
        return box;
      }
    }
  }
  return nullptr;
}

// The setup window's texts in a language: the Linux window's, word for word.
struct TSetupTexts {
  std::string Language; // as the test is told it in SOLVANTA_TEST_UI_LANGUAGE
  std::string Caption, None, SelectLabel, SharedLabel, Reset, Apply, Close;
  std::string PrinterHeading, StateHeading, Question;
  std::vector<std::string> States; // idle, printing, stopped, paused
  std::string HelpStart;           // empty where this test does not check the help's language
};

const TSetupTexts kSetupTexts[] = {
    {"en",
     "Solvanta - Virtual Channel Server - Printer Setup",
     "< none >",
     "Solvanta Remote Desktop / Webdesk Printer:",
     "Redirected Printers:",
     "Reset",
     "Apply",
     "Close",
     "Printer",
     "State",
     "Are you sure you want to discard the changes?",
     {"idle", "printing", "stopped", "paused"},
     "The default printer of the remote desktop session. "},
    // The help is the setup rules' own text, tested in German with them.
    {"de",
     "Solvanta - Virtueller Kanal-Server - Druckereinrichtung",
     "< keiner >",
     "Drucker für Solvanta Remote Desktop / Webdesk:",
     "Umgeleitete Drucker:",
     "Zurücksetzen",
     "Übernehmen",
     "Schließen",
     "Drucker",
     "Status",
     "Möchten Sie die Änderungen wirklich verwerfen?",
     {"bereit", "druckt", "gestoppt", "angehalten"},
     ""},
};

// Setup on a display (run under Xvfb), in the language the process runs in (the display
// language wine takes from LC_ALL, told the test in SOLVANTA_TEST_UI_LANGUAGE; English when not
// told): the dialog opens with the private CUPS's printers and its texts in that language, a
// second Setup while it is open brings it forward and returns False, and closing it without a
// change returns True and writes nothing.
TEST_F(PrintModule, SetupShowsTheDialogOnce) {
  if (Env("SOLVANTA_TEST_DISPLAY").empty())
    GTEST_SKIP() << "needs a display: run under xvfb-run with SOLVANTA_TEST_DISPLAY=1";
  const std::string language =
      Env("SOLVANTA_TEST_UI_LANGUAGE").empty() ? "en" : Env("SOLVANTA_TEST_UI_LANGUAGE");
  const TSetupTexts* texts = nullptr;
  for (const TSetupTexts& candidate : kSetupTexts)
    if (candidate.Language == language) texts = &candidate;
  ASSERT_NE(texts, nullptr) << "no texts for the language " << language;
  const TSetupTexts& want = *texts;
  struct TSeen {
    bool Found = false;
    std::string Caption;
    std::vector<std::string> Labels;
    std::vector<std::string> Headings;
    std::string ResetText;
    std::vector<std::string> Choices;
    int Chosen = -1;
    std::vector<std::string> Printers;
    std::vector<bool> Checked;
    std::vector<std::string> States;
    std::string Help;
    bool ApplyEnabled = true;
    SOLVANTA_BOOL Second = SOLVANTA_TRUE;
    bool ApplyAfterChange = false;
    std::string Question;
    bool OpenAfterNo = false;
  } seen;
  std::thread user([&] {
    HWND dialog = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (dialog == nullptr && std::chrono::steady_clock::now() < deadline) {
      dialog = ::FindWindowW(L"FMTPrintSetup", nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (dialog == nullptr) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // filled and drawn
    seen.Found = true;
    seen.Caption = WindowText(dialog);
    HWND combo = nullptr;
    HWND list = nullptr;
    HWND apply = nullptr;
    HWND help = nullptr;
    HWND close = nullptr;
    // The controls by their kind and text: the test knows the window only as a user would. The
    // help is the longest text of the window.
    for (HWND child = ::GetWindow(dialog, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
      wchar_t kind[64] = {};
      ::GetClassNameW(child, kind, 64);
      const std::wstring type = kind;
      const std::string text = WindowText(child);
      if (type == L"ComboBox") combo = child;
      if (type == L"SysListView32") list = child;
      if (type == L"Button" && text == want.Apply) apply = child;
      if (type == L"Button" && text == want.Close) close = child;
      if (type == L"Button" && text == want.Reset) seen.ResetText = text;
      if (type == L"Static") {
        seen.Labels.push_back(text);
        if (help == nullptr || text.size() > WindowText(help).size()) help = child;
      }
    }
    if (combo != nullptr) {
      const auto count = ::SendMessageW(combo, CB_GETCOUNT, 0, 0);
      for (LRESULT i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        ::SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        seen.Choices.push_back(Utf8(text));
      }
      seen.Chosen = static_cast<int>(::SendMessageW(combo, CB_GETCURSEL, 0, 0));
    }
    if (list != nullptr) {
      for (int column = 0; column < 2; ++column) {
        wchar_t heading[64] = {};
        LVCOLUMNW read{};
        read.mask = LVCF_TEXT;
        read.pszText = heading;
        read.cchTextMax = 64;
        ::SendMessageW(list, LVM_GETCOLUMNW, static_cast<WPARAM>(column),
                       reinterpret_cast<LPARAM>(&read));
        seen.Headings.push_back(Utf8(heading));
      }
      const auto count = ::SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
      for (LRESULT i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        LVITEMW item{};
        item.iSubItem = 0;
        item.pszText = text;
        item.cchTextMax = 256;
        ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i),
                       reinterpret_cast<LPARAM>(&item));
        seen.Printers.push_back(Utf8(text));
        wchar_t state[64] = {};
        item.iSubItem = 1;
        item.pszText = state;
        item.cchTextMax = 64;
        ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i),
                       reinterpret_cast<LPARAM>(&item));
        seen.States.push_back(Utf8(state));
        const auto image =
            ::SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(i), LVIS_STATEIMAGEMASK);
        seen.Checked.push_back(((image & LVIS_STATEIMAGEMASK) >> 12) == 2);
      }
    }
    if (help != nullptr) seen.Help = WindowText(help);
    if (apply != nullptr) seen.ApplyEnabled = ::IsWindowEnabled(apply) != FALSE;
    seen.Second = Setup();
    const std::string picture = Env("SOLVANTA_TEST_SCREENSHOT");
    if (!picture.empty()) SaveWindowPicture(dialog, picture);
    if (close == nullptr || list == nullptr || seen.Checked.empty()) {
      ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
      return;
    }
    // A change: Apply comes on, and Close asks first. No keeps the window, Yes closes it.
    ListView_SetCheckState(list, 0, seen.Checked[0] ? FALSE : TRUE);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen.ApplyAfterChange = apply != nullptr && ::IsWindowEnabled(apply) != FALSE;
    for (const int answer : {IDNO, IDYES}) {
      ::PostMessageW(close, BM_CLICK, 0, 0);
      HWND box = WaitForQuestion(want.Caption, seen.Question);
      if (box == nullptr) break;
      // The box's own button, as a user answers it.
      ::PostMessageW(::GetDlgItem(box, answer), BM_CLICK, 0, 0);
      const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (::IsWindow(box) && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (answer == IDNO) seen.OpenAfterNo = ::IsWindow(dialog) != FALSE;
    }
    // Whatever happened, the window does not outlive the test.
    for (int round = 0; ::IsWindow(dialog) && round < 50; ++round) {
      std::string ignored;
      if (HWND box = WaitForQuestion(want.Caption, ignored, 1))
        ::PostMessageW(::GetDlgItem(box, IDYES), BM_CLICK, 0, 0);
      else
        ::PostMessageW(close, BM_CLICK, 0, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const std::string config = AppDataConfig();
  const std::string before = FileText(config);
  const SOLVANTA_BOOL first = Setup();
  user.join();
  ASSERT_TRUE(seen.Found) << "no window of the class FMTPrintSetup appeared";
  EXPECT_EQ(first, SOLVANTA_TRUE);
  EXPECT_EQ(seen.Second, SOLVANTA_FALSE) << "a second Setup while the window is open";
  EXPECT_EQ(::FindWindowW(L"FMTPrintSetup", nullptr), nullptr) << "the window is still open";
  EXPECT_EQ(seen.Caption, want.Caption);
  for (const std::string& label : {want.SelectLabel, want.SharedLabel})
    EXPECT_NE(std::find(seen.Labels.begin(), seen.Labels.end(), label), seen.Labels.end())
        << "no label \"" << label << "\"";
  EXPECT_EQ(seen.ResetText, want.Reset);
  EXPECT_EQ(seen.Headings, (std::vector<std::string>{want.PrinterHeading, want.StateHeading}));
  ASSERT_FALSE(seen.Choices.empty());
  EXPECT_EQ(seen.Choices.front(), want.None);
  EXPECT_EQ(seen.Choices.size(), seen.Printers.size() + 1);
  bool laser = false;
  bool pdf = false;
  for (const std::string& name : seen.Printers) {
    laser = laser || name == "LaserJet";
    pdf = pdf || name == "PdfQueue";
  }
  EXPECT_TRUE(laser && pdf) << "the private CUPS's printers are not listed";
  ASSERT_EQ(seen.States.size(), seen.Printers.size());
  for (std::size_t i = 0; i < seen.States.size(); ++i) {
    const std::string& state = seen.States[i];
    const std::string first = state.substr(0, state.find(','));
    EXPECT_NE(std::find(want.States.begin(), want.States.end(), first), want.States.end())
        << seen.Printers[i] << ": state \"" << state << "\"";
  }
  // Whatever the prefix's configuration says, what is shown is what the choices are; the default
  // printer is one of the list.
  ASSERT_GE(seen.Chosen, 0);
  ASSERT_LT(seen.Chosen, static_cast<int>(seen.Choices.size()));
  if (!want.HelpStart.empty()) {
    EXPECT_EQ(seen.Help.rfind(want.HelpStart, 0), 0u) << seen.Help;
  }
  // It names the chosen printer, whose name is the same in every language.
  if (!want.HelpStart.empty() || seen.Chosen > 0) {
    EXPECT_NE(seen.Help.find(seen.Choices[static_cast<std::size_t>(seen.Chosen)]),
              std::string::npos)
        << seen.Help;
  }
  EXPECT_FALSE(seen.ApplyEnabled);
  EXPECT_TRUE(seen.ApplyAfterChange) << "a changed check box left Apply disabled";
  EXPECT_EQ(seen.Question, want.Question);
  EXPECT_TRUE(seen.OpenAfterNo) << "No closed the window";
  EXPECT_EQ(FileText(config), before) << "the window wrote the configuration without Apply";
}

TEST_F(PrintModule, ServesPrintersAndARawJobThroughTheBoundChannelLibrary) {
  if (Env("SOLVANTA_TEST_CAPTURE_DIR").empty())
    GTEST_SKIP() << "run through tests/print/win32/with_private_cups.sh";
  const std::size_t from = GSent.size();
  Init();
  // Bound to the host's library instance: its channel's open packet came through our tunnel.
  VC_HANDLE manager = 0;
  for (std::size_t i = from; i < GSent.size(); ++i)
    if (GSent[i].Cmd == VC_CMD_OPEN && GSent[i].Name == "print") manager = GSent[i].Mgr;
  ASSERT_NE(manager, 0u) << "the plug-in opened no channel through the host's library";
  ASSERT_EQ(Deliver(manager, VC_CMD_LINK), 0);

  const auto printers = Ask(manager, Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION,
                                                                   ACTION_GET_PRINTERS}));
  ASSERT_EQ(printers.size(), 1u);
  const auto list = Decode<TPrintChannelPrintersResponse>(printers.front());
  EXPECT_EQ(list.ResponseType, RESPONSE_TYPE_PRINTERS);
  EXPECT_EQ(list.ActivePrinter.Name, "PdfQueue");
  bool laser = false;
  for (const auto& p : list.Printers)
    if (p.Name == "LaserJet") laser = !p.Driver.empty();
  EXPECT_TRUE(laser) << "LaserJet with its driver is not listed";

  // A printer that does not exist: the back-end's error, as an error reply.
  {
    const auto replies = Ask(manager, Encode(TPrintChannelMsgPrintActionData{
                                          MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC, kGuid,
                                          PRINT_TYPE_RAW, "No Such Printer", "doc"}));
    ASSERT_FALSE(replies.empty());
    const auto error = Decode<TPrintChannelMsgError>(replies.back());
    EXPECT_EQ(error.MsgType, MSG_TYPE_ERROR);
    EXPECT_EQ(error.ErrorCode, 2);
    EXPECT_EQ(error.ErrorMessage.rfind("The Printer could not opened.", 0), 0u)
        << error.ErrorMessage;
    EXPECT_NE(error.ErrorMessage.find("No Such Printer"), std::string::npos)
        << error.ErrorMessage;
  }

  const std::string marker = "SOLVANTA-PLUGIN-RAW-" + std::to_string(::GetCurrentProcessId()) +
                             "-" + std::to_string(::GetTickCount64());
  const auto begun = Ask(manager, Encode(TPrintChannelMsgPrintActionData{
                                      MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC, kGuid,
                                      PRINT_TYPE_RAW, "RawCapture", "plug-in raw"}));
  ASSERT_EQ(begun.size(), 2u);
  EXPECT_EQ(Decode<TPrintChannelMsg>(begun.front()).MsgType, MSG_TYPE_PRINT_ACTION_RESPONSE);
  const TBytes data(marker.begin(), marker.end());
  const auto printed = Ask(manager, Encode(TPrintChannelMsgPrintActionRawData{
                                        MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, kGuid,
                                        static_cast<std::int32_t>(data.size()), data}));
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(Decode<TPrintChannelMsg>(printed.front()).MsgType, MSG_TYPE_PRINT_ACTION_RESPONSE);
  const auto ended = Ask(manager, Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION,
                                                                     ACTION_END_DOC, kGuid}));
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(Decode<TPrintChannelMsg>(ended.front()).MsgType, MSG_TYPE_PRINT_ACTION_RESPONSE);

  std::string captured;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (captured.empty() && std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& e : fs::directory_iterator(Env("SOLVANTA_TEST_CAPTURE_DIR"), error)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      if (s.str() == marker) captured = s.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(captured, marker) << "the job did not arrive at the printer";

  // The host heard of the job twice: when it began and when it printed, with its bytes. The
  // refused job before it was reported as failed, with what its sender was told.
  {
    std::lock_guard guard(GReportLock);
    ASSERT_EQ(GReports.size(), 3u);
    EXPECT_EQ(GReports[0].Event, SOLVANTA_JOB_FAILED);
    EXPECT_EQ(GReports[0].Printer, "No Such Printer");
    EXPECT_EQ(GReports[0].Reason.rfind("The Printer could not opened.", 0), 0u)
        << GReports[0].Reason;
    const TReport& begun = GReports[1];
    const TReport& done = GReports[2];
    EXPECT_EQ(begun.Event, SOLVANTA_JOB_BEGUN);
    EXPECT_EQ(done.Event, SOLVANTA_JOB_PRINTED);
    EXPECT_FALSE(begun.JobId.empty());
    EXPECT_EQ(done.JobId, begun.JobId);
    for (const TReport* report : {&begun, &done}) {
      EXPECT_EQ(report->Printer, "RawCapture");
      EXPECT_EQ(report->Title, "plug-in raw");
    }
    EXPECT_EQ(done.Bytes, static_cast<std::int64_t>(marker.size()));
    EXPECT_EQ(done.Reason, "");
  }

  const std::size_t beforeFinish = GSent.size();
  Finish();
  bool closed = false;
  for (std::size_t i = beforeFinish; i < GSent.size(); ++i)
    closed = closed || (GSent[i].Cmd == VC_CMD_CLOSE && GSent[i].Mgr == manager);
  EXPECT_TRUE(closed) << "Finish did not close the channel";
}

// Init after Finish starts a new run with nothing of the finished one: the printer object is
// new (the default printer active again, not the one the first run chose), and the first run's
// job, still open at Finish, was reported cancelled then and is unknown now.
TEST_F(PrintModule, InitAfterFinishStartsWithNothingOfTheFinishedRun) {
  if (Env("SOLVANTA_TEST_CAPTURE_DIR").empty())
    GTEST_SKIP() << "run through tests/print/win32/with_private_cups.sh";
  {
    std::lock_guard guard(GReportLock);
    GReports.clear();
  }
  const auto start = [&] {
    const std::size_t from = GSent.size();
    Init();
    VC_HANDLE manager = 0;
    for (std::size_t i = from; i < GSent.size(); ++i)
      if (GSent[i].Cmd == VC_CMD_OPEN && GSent[i].Name == "print") manager = GSent[i].Mgr;
    EXPECT_EQ(Deliver(manager, VC_CMD_LINK), 0);
    return manager;
  };
  const auto active = [&](VC_HANDLE manager) {
    const auto replies =
        Ask(manager, Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_GET_PRINTER_SETTING}));
    return replies.size() == 1
               ? Decode<TPrintSettingResponse>(replies.front()).PrinterSettings.ActivePrinter.Name
               : std::string("(no single reply)");
  };
  const TBytes endDoc =
      Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_END_DOC, kGuid});

  const VC_HANDLE first = start();
  ASSERT_NE(first, 0u);
  Ask(first, Encode(TPrintChannelMsgActionData{MSG_TYPE_ACTION_DATA, ACTION_CHANGE_ACTIVE_PRINTER,
                                               "LaserJet"}));
  ASSERT_EQ(active(first), "LaserJet");
  ASSERT_EQ(Ask(first, Encode(TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA,
                                                              ACTION_BEGIN_DOC, kGuid,
                                                              PRINT_TYPE_RAW, "RawCapture",
                                                              "left open"}))
                .size(),
            2u);
  Finish();

  const VC_HANDLE second = start();
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(active(second), "PdfQueue");
  const auto replies = Ask(second, endDoc);
  ASSERT_EQ(replies.size(), 1u);
  const auto error = Decode<TPrintChannelMsgError>(replies.front());
  EXPECT_EQ(error.ErrorCode, ERROR_CODE_DOCUMENT_NOT_FOUND) << error.ErrorMessage;
  Finish();
  std::lock_guard guard(GReportLock);
  ASSERT_EQ(GReports.size(), 2u);
  EXPECT_EQ(GReports[0].Event, SOLVANTA_JOB_BEGUN);
  EXPECT_EQ(GReports[1].Event, SOLVANTA_JOB_CANCELLED);
  EXPECT_EQ(GReports[1].Reason, "the printing plug-in stopped");
}

// The plug-in in a process of its own, with the installation key pointing elsewhere (these tests
// run one per process: a DLL's load happens once).
class PrintModuleLoad : public ::testing::Test {
protected:
  static void PointKeyAt(const std::string& dir) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInstallKey, 0, nullptr, 0, KEY_WRITE,
                                nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring wide = Wide(dir);
    ::RegSetValueExW(key, L"TargetDir_x86", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                     static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
  void TearDown() override { ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kInstallKey); }
};

TEST_F(PrintModuleLoad, FailsToLoadWithAChannelLibraryThatLacksAnExport) {
  PointKeyAt(INCOMPLETE_LIBRARY_DIR_WIN);
  ::SetLastError(0);
  HMODULE module = ::LoadLibraryW(Wide(PRINT_PLUGIN_PATH_WIN).c_str());
  EXPECT_EQ(module, nullptr) << "the plug-in loaded with an incomplete channel library";
  EXPECT_NE(::GetLastError(), 0u);
  if (module != nullptr) ::FreeLibrary(module);
}

TEST_F(PrintModuleLoad, LoadsUnboundWithoutAChannelLibrary) {
  // A folder without the library: the plug-in loads, answers the contract and opens nothing.
  PointKeyAt(SOLVANTA_BIN_DIR_WIN "no-such-folder\\");
  HMODULE module = ::LoadLibraryW(Wide(PRINT_PLUGIN_PATH_WIN).c_str());
  ASSERT_NE(module, nullptr) << ::GetLastError();
  TGetNameProc getName = nullptr;
  TInitProc init = nullptr;
  TFinishProc finish = nullptr;
  Bind(module, "GetName", getName);
  Bind(module, "Init", init);
  Bind(module, "Finish", finish);
  char16_t name[8] = {};
  EXPECT_EQ(getName(name), 7);
  init();
  finish();
  EXPECT_EQ(::GetModuleHandleW(L"Solvanta.Channels.dll"), nullptr) << "a library was loaded";
}

} // namespace
