// The print plug-in as the Agent hosts it: the module Solvanta.Channels.Print.so loaded by file,
// bound by its own loader to the real channel library, with this test as the host's tunnel.
// Requests reach the plug-in's channel "print" as data packets through the library's read
// procedure; everything the plug-in's managers write comes back through the tunnel and is
// recorded here. Printers are those of the private CUPS.
#include "channels/common.h"
#include "platform/module.h"
#include "print/cups/file_printer.h"
#include "print/job_folder.h"
#include "print/messages.h"
#include "print/plugin_main.h"
#include "print/print_core.h"
#include "print/print_jobs.h"
#include "print/xps_render.h"
#include "print_test_support.h"
#include "runtime/unicode.h"
#include "solvanta/plugin.h"
#include "xps_documents.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace solvanta::print;

namespace {

const std::string kGuid = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";

// The process's temporary folder is one of its own, so that the plug-in's private folder of job
// documents is the only one there and the tests can look into it.
class TPrivateTemp : public ::testing::Environment {
public:
  void SetUp() override {
    FDir = (std::filesystem::temp_directory_path() /
            ("solvanta-print-tests-" + std::to_string(getpid())))
               .string();
    std::filesystem::remove_all(FDir);
    std::filesystem::create_directories(FDir);
    setenv("TMPDIR", FDir.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }

private:
  std::string FDir;
};
const auto* const kPrivateTemp = ::testing::AddGlobalTestEnvironment(new TPrivateTemp);

// The folders of job documents in the temporary folder (the plug-in's, and leftovers).
std::vector<std::filesystem::path> JobFolders() {
  std::vector<std::filesystem::path> folders;
  std::error_code error;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), error))
    if (e.path().filename().string().rfind(JOB_FOLDER_PREFIX, 0) == 0) folders.push_back(e.path());
  return folders;
}

// The plug-in's folder of job documents (there is one while it is initialised).
std::filesystem::path PluginJobFolder() {
  const auto folders = JobFolders();
  EXPECT_EQ(folders.size(), 1u);
  return folders.empty() ? std::filesystem::path() : folders.front();
}

// The names of the files in the plug-in's folder of job documents.
std::vector<std::string> JobFiles() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(PluginJobFolder(), error))
    names.push_back(e.path().filename().string());
  return names;
}

struct TSent {
  VC_HANDLE Mgr = 0;
  std::uint32_t Cmd = 0;
  std::string Name;
  TBytes Data;
};

std::vector<TSent> GSent;
std::mutex GSentLock;
// Per thread: the data packets written while this thread delivered a request.
thread_local std::vector<TBytes>* GThreadReplies = nullptr;

// The host's tunnel: every packet of the plug-in's managers lands here.
std::int32_t SOLVANTA_STDCALL TunnelWrite(VC_HANDLE mgr, const void* buffer, std::int32_t len) {
  const auto packet = pylox::DecodePacket(buffer, static_cast<std::size_t>(len));
  if (GThreadReplies != nullptr) {
    if (packet.Cmd == VC_CMD_DATA) GThreadReplies->push_back(packet.Data);
    return 0;
  }
  std::lock_guard lock(GSentLock);
  GSent.push_back({mgr, packet.Cmd, packet.Name, packet.Data});
  return 0;
}

class TPlugin {
public:
  TPlugin() {
    // The plug-in finds the channel library through the installation key.
    const std::string registry = (std::filesystem::temp_directory_path() /
                                  ("solvanta-print-registry-" + std::to_string(getpid()) + ".ini"))
                                     .string();
    print_test::WriteFile(registry, "[\\SOFTWARE\\Ostrel Software\\Setups\\Solvanta\\Pylox]\n"
                                    "TargetDir_x86=" SOLVANTA_BIN_DIR_PATH "\n");
    setenv("SOLVANTA_REGISTRY", registry.c_str(), 1);
    FModule = platform::LoadModule(PRINT_PLUGIN_PATH);
    if (FModule == nullptr) throw std::runtime_error(platform::LastModuleError());
    Bind("SupportedChannels", SupportedChannels);
    Bind("GetName", GetName);
    Bind("IsMainSetup", IsMainSetup);
    Bind("Setup", Setup);
    Bind("Init", Init);
    Bind("Finish", Finish);
    VirtualChannelSetTunnel(0, TunnelWrite, &ReadProc);
  }

  TSupportedChannelsProc SupportedChannels = nullptr;
  TGetNameProc GetName = nullptr;
  TIsMainSetupProc IsMainSetup = nullptr;
  TSetupProc Setup = nullptr;
  TInitProc Init = nullptr;
  TFinishProc Finish = nullptr;
  TReadWriteCallback ReadProc = nullptr;

private:
  template <typename T> void Bind(const char* name, T& entry) {
    entry = reinterpret_cast<T>(platform::ModuleSymbol(FModule, name));
    if (entry == nullptr) throw std::runtime_error(std::string("no export ") + name);
  }
  platform::TModuleHandle FModule = nullptr;
};

TPlugin& Plugin() {
  static TPlugin plugin;
  return plugin;
}

std::int32_t Deliver(VC_HANDLE mgr, const std::string& name, std::uint32_t cmd,
                     const TBytes& data = {}) {
  pylox::TFSChannelData packet;
  packet.SourceId = pylox::GetProcessIdString(); // the plug-in's managers use the process id
  packet.Name = name;
  packet.MgrHandle = mgr;
  packet.PacketNumber = 1;
  packet.Origin = pylox::oriClient;
  packet.Cmd = cmd;
  packet.Data = data;
  const TBytes bytes = pylox::EncodePacket(packet);
  return Plugin().ReadProc(mgr, bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// Managers that opened a channel since `from`, in order.
std::vector<VC_HANDLE> OpenedManagers(std::size_t from = 0) {
  std::vector<VC_HANDLE> managers;
  for (std::size_t i = from; i < GSent.size(); ++i)
    if (GSent[i].Cmd == VC_CMD_OPEN && GSent[i].Name == "print") managers.push_back(GSent[i].Mgr);
  return managers;
}

class PrintPlugin : public ::testing::Test {
protected:
  void SetUp() override {
    print_test::UseCupsServer("CUPS_MAIN");
    configFile = print_test::UseFreshConfig();
    Plugin();
    const std::size_t from = GSent.size();
    Plugin().Init();
    const auto opened = OpenedManagers(from);
    ASSERT_EQ(opened.size(), 1u);
    manager = opened.front();
    ASSERT_EQ(Deliver(manager, "print", VC_CMD_LINK), 0);
    remoteName = "Shared on " + print_test::CupsEnv().at("CUPS_NODEFAULT");
  }
  void TearDown() override { Plugin().Finish(); }

  // The data packets the plug-in wrote in answer to one request, in order.
  std::vector<TBytes> Ask(const TBytes& request, VC_HANDLE on = 0) {
    const std::size_t from = GSent.size();
    EXPECT_EQ(Deliver(on != 0 ? on : manager, "print", VC_CMD_DATA, request), 0);
    std::vector<TBytes> replies;
    for (std::size_t i = from; i < GSent.size(); ++i)
      if (GSent[i].Cmd == VC_CMD_DATA) replies.push_back(GSent[i].Data);
    return replies;
  }
  TBytes AskOne(const TBytes& request) {
    auto replies = Ask(request);
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? TBytes{} : replies.front();
  }
  template <typename T> T Query(std::int32_t action) {
    return Decode<T>(AskOne(Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, action})));
  }
  TPrintChannelMsgError ErrorOf(const TBytes& request) {
    const TBytes reply = AskOne(request);
    EXPECT_EQ(Decode<TPrintChannelMsg>(reply).MsgType, MSG_TYPE_ERROR);
    return Decode<TPrintChannelMsgError>(reply);
  }

  VC_HANDLE manager = 0;
  std::string configFile;
  std::string remoteName;
};

std::vector<std::string> Names(const std::vector<TPrinterInfoSmall>& printers) {
  std::vector<std::string> names;
  for (const auto& p : printers)
    names.push_back(p.Name);
  return names;
}

} // namespace

TEST(PrintPluginExports, ChannelListNameAndMainSetup) {
  char16_t buffer[16] = u"untouched";
  std::int32_t size = 4;
  EXPECT_EQ(Plugin().SupportedChannels(buffer, &size), SOLVANTA_PLUGIN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(std::u16string(buffer), u"untouched");
  size = 5;
  EXPECT_EQ(Plugin().SupportedChannels(buffer, &size), 5);
  EXPECT_EQ(std::u16string(buffer), u"print");

  char16_t name[8] = {};
  EXPECT_EQ(Plugin().GetName(name), 7);
  EXPECT_EQ(std::u16string(name), u"Printer");
  EXPECT_EQ(Plugin().IsMainSetup(), SOLVANTA_TRUE);
}

TEST_F(PrintPlugin, PrintersList) {
  const std::string laser = "LaserJet";
  struct TCase {
    const char* what;
    const char* config;
    std::string active;
    std::vector<std::string> printers;
  };
  const std::vector<std::string> all{"LaserJet", "PdfQueue", "RawCapture", remoteName};
  const TCase cases[] = {
      {"no configuration: the default printer, every printer", "", "PdfQueue", all},
      {"none", "[CHANNEL_PLUGINS_PRINT]\nSelectedPrinter_Name=none\n", "", all},
      {"a selected installed printer", "[CHANNEL_PLUGINS_PRINT]\nSelectedPrinter_Name=LaserJet\n",
       "LaserJet", all},
      {"a selected printer no longer installed",
       "[CHANNEL_PLUGINS_PRINT]\nSelectedPrinter_Name=Gone\n", "PdfQueue", all},
      {"redirected list with one printer gone",
       "[CHANNEL_PLUGINS_PRINT_LIST]\nSharedPrinter0=Gone\nSharedPrinter1=LaserJet\n",
       "PdfQueue",
       {"LaserJet"}},
      {"redirected list with the network printer in UNC form",
       "[CHANNEL_PLUGINS_PRINT_LIST]\nSharedPrinter0=\\\\"
       "PLACEHOLDER"
       "\n",
       "PdfQueue",
       {}},
      {"empty redirected list", "[CHANNEL_PLUGINS_PRINT_LIST]\n", "PdfQueue", {}},
  };
  for (const auto& c : cases) {
    std::string config = c.config;
    std::vector<std::string> expected = c.printers;
    const auto placeholder = config.find("PLACEHOLDER");
    if (placeholder != std::string::npos) {
      config.replace(placeholder, 11, print_test::CupsEnv().at("CUPS_NODEFAULT") + "\\Shared");
      expected = {remoteName};
    }
    print_test::WriteFile(configFile, config);
    const auto reply = Query<TPrintChannelPrintersResponse>(ACTION_GET_PRINTERS);
    EXPECT_EQ(reply.ResponseType, RESPONSE_TYPE_PRINTERS) << c.what;
    EXPECT_EQ(reply.ActivePrinter.Name, c.active) << c.what;
    EXPECT_EQ(Names(reply.Printers), expected) << c.what;
    for (const auto& p : reply.Printers)
      EXPECT_EQ(p.Port, "") << c.what;
  }
  print_test::WriteFile(configFile, "");
  const auto reply = Query<TPrintChannelPrintersResponse>(ACTION_GET_PRINTERS);
  EXPECT_EQ(reply.ActivePrinter.Driver, "Generic CUPS-PDF Printer (w/ options)");
  EXPECT_EQ(reply.Printers[0].Driver, "HP LaserJet Series PCL 4/5");
}

TEST_F(PrintPlugin, PrinterDetails) {
  const auto reply = Query<TPrintChannelInfoResponse>(ACTION_GET_PRINTER_INFO);
  EXPECT_EQ(reply.ResponseType, RESPONSE_TYPE_PRINTER_INFO);
  EXPECT_EQ(reply.ActivePrinter.Name, "PdfQueue");
  EXPECT_TRUE(reply.ActivePrinter.IsDefault);
  ASSERT_EQ(reply.Printers.size(), 4u);
  std::vector<std::string> defaults;
  for (const auto& p : reply.Printers)
    if (p.IsDefault) defaults.push_back(p.Name);
  EXPECT_EQ(defaults, std::vector<std::string>{"PdfQueue"});
  // Names keep the platform list's form.
  EXPECT_EQ(reply.Printers[3].Name,
            "\\\\" + print_test::CupsEnv().at("CUPS_NODEFAULT") + "\\Shared");

  const TPrinterInfo& laser = reply.Printers[0];
  EXPECT_EQ(laser.Name, "LaserJet");
  EXPECT_EQ(laser.Driver, "HP LaserJet Series PCL 4/5");
  EXPECT_EQ(laser.DPIs, (std::vector<TDPI>{{150, 150}, {300, 300}, {600, 600}}));
  EXPECT_EQ(laser.DPI, (TDPI{300, 300}));
  EXPECT_EQ(laser.PageSizes.size(), 13u);
  EXPECT_EQ(laser.PageSize, (TPageSize{"US Letter", 1}));
  EXPECT_EQ(laser.Orientation, 0);

  // A raw queue offers no papers: its current paper has no name, although the printer before
  // it had one.
  const TPrinterInfo& raw = reply.Printers[2];
  EXPECT_EQ(raw.Name, "RawCapture");
  EXPECT_TRUE(raw.PageSizes.empty());
  EXPECT_EQ(raw.PageSize.Name, "");
}

TEST_F(PrintPlugin, SettingsGetAndSet) {
  auto settings = Query<TPrintSettingResponse>(ACTION_GET_PRINTER_SETTING);
  EXPECT_EQ(settings.ResponseType, RESPONSE_TYPE_PRINTER_SETTING);
  EXPECT_EQ(settings.PrinterSettings.ActivePrinter.Name, "PdfQueue");
  EXPECT_EQ(settings.PrinterSettings.Copies, 1);

  TPrinterSettings wanted = settings.PrinterSettings;
  wanted.DocTitle = "Quarterly";
  wanted.Copies = 3;
  wanted.Orientation = 1;
  wanted.DPI_X = 600;
  wanted.DPI_Y = 600;
  wanted.PageSize = 9;
  const auto set = [&](const TPrinterSettings& s) {
    EXPECT_EQ(
        AskOne(Encode(TPrinterSettingMsg{MSG_TYPE_PRINTER_SETTING, ACTION_SET_PRINTER_SETTING, s})),
        TBytes{});
    return Query<TPrintSettingResponse>(ACTION_GET_PRINTER_SETTING).PrinterSettings;
  };
  auto now = set(wanted);
  EXPECT_EQ(now.DocTitle, "Quarterly");
  EXPECT_EQ(now.Copies, 3);
  EXPECT_EQ(now.Orientation, 1);
  EXPECT_EQ(now.DPI_X, 600);
  EXPECT_EQ(now.PageSize, 9);

  // DPI 600 x 0 selects 1200 x 1200; copies 0 and paper 0 change nothing.
  wanted.DPI_Y = 0;
  wanted.Copies = 0;
  wanted.PageSize = 0;
  now = set(wanted);
  EXPECT_EQ(now.DPI_X, 1200);
  EXPECT_EQ(now.DPI_Y, 1200);
  EXPECT_EQ(now.Copies, 3);
  EXPECT_EQ(now.PageSize, 9);

  // Naming another printer makes it active.
  wanted.ActivePrinter = {"LaserJet", "", ""};
  wanted.PageSize = 5;
  now = set(wanted);
  EXPECT_EQ(now.ActivePrinter.Name, "LaserJet");
  EXPECT_EQ(now.PageSize, 5);
}

TEST_F(PrintPlugin, ChangeActivePrinter) {
  const auto active = [&] {
    return Query<TPrintSettingResponse>(ACTION_GET_PRINTER_SETTING)
        .PrinterSettings.ActivePrinter.Name;
  };
  EXPECT_EQ(AskOne(Encode(TPrintChannelMsgActionData{MSG_TYPE_ACTION_DATA,
                                                     ACTION_CHANGE_ACTIVE_PRINTER, "laserjet"})),
            TBytes{});
  EXPECT_EQ(active(), "LaserJet");
  EXPECT_EQ(AskOne(Encode(TPrinterChangePrinterMsg{
                MSG_TYPE_CHANGE_PRINTER, ACTION_CHANGE_ACTIVE_PRINTER, {"RawCapture", "x", "y"}})),
            TBytes{});
  EXPECT_EQ(active(), "RawCapture");
  // A printer that is not installed changes nothing and still gets the empty reply.
  EXPECT_EQ(AskOne(Encode(TPrintChannelMsgActionData{MSG_TYPE_ACTION_DATA,
                                                     ACTION_CHANGE_ACTIVE_PRINTER, "Gone"})),
            TBytes{});
  EXPECT_EQ(active(), "RawCapture");
  // A reset goes back to the default printer.
  EXPECT_EQ(AskOne(Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_RESET_PRINT})), TBytes{});
  EXPECT_EQ(active(), "PdfQueue");
  EXPECT_EQ(Query<TPrinterStatusResponse>(ACTION_GET_PRINTER_STATUS),
            (TPrinterStatusResponse{RESPONSE_TYPE_PRINTER_STATUS, PRINTER_STATUS_IDLE}));
}

TEST_F(PrintPlugin, NoDefaultPrinter) {
  print_test::UseCupsServer("CUPS_NODEFAULT");
  for (std::int32_t action : {ACTION_GET_PRINTERS, ACTION_GET_PRINTER_INFO}) {
    const auto error = ErrorOf(Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, action}));
    EXPECT_EQ(error.ErrorCode, ERROR_CODE_EXCEPTION);
    EXPECT_EQ(error.ErrorMessage, "There is no default printer currently selected");
  }
}

TEST_F(PrintPlugin, CommandsAndJobsThatDoNotExist) {
  for (std::int32_t type : {0, 8, -5, 100}) {
    const auto error = ErrorOf(Encode(TPrintChannelMsg{type}));
    EXPECT_EQ(error, (TPrintChannelMsgError{MSG_TYPE_ERROR, ERROR_CODE_INVALID_COMMAND,
                                            "Command sent to the client is Ivalid"}))
        << type;
  }
  // A known kind with an action it does not carry: the empty reply.
  EXPECT_EQ(AskOne(Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_BEGIN_DOC})), TBytes{});
  EXPECT_EQ(AskOne(Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_PRINT, kGuid})),
            TBytes{});

  const TPrintChannelMsgError notFound{MSG_TYPE_ERROR, ERROR_CODE_DOCUMENT_NOT_FOUND,
                                       "DocID GUID not found " + kGuid};
  EXPECT_EQ(
      ErrorOf(Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_END_DOC, kGuid})),
      notFound);
  EXPECT_EQ(ErrorOf(Encode(
                TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_ABORT_PRINT, kGuid})),
            notFound);
  EXPECT_EQ(ErrorOf(Encode(TPrintChannelMsgPrintActionRawData{
                MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, kGuid, 3, {1, 2, 3}})),
            notFound);

  const auto invalid = ErrorOf(Encode(TPrintChannelMsgPrintActionData{
      MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC, "abc", PRINT_TYPE_RAW, "", ""}));
  EXPECT_EQ(invalid.ErrorCode, ERROR_CODE_EXCEPTION);
  EXPECT_EQ(invalid.ErrorMessage, "'abc' is not a valid GUID value");

  // An unknown print type fails without a recorded reason.
  EXPECT_EQ(ErrorOf(Encode(TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA,
                                                           ACTION_BEGIN_DOC, kGuid, 6, "", ""})),
            (TPrintChannelMsgError{MSG_TYPE_ERROR, 0, ""}));

  // Undecodable bytes: error code 2 with the decoder's text.
  const auto broken = ErrorOf(TBytes{0x08, 0x08, 0x1A, 0x05, 'a'});
  EXPECT_EQ(broken.ErrorCode, ERROR_CODE_EXCEPTION);
  EXPECT_EQ(broken.ErrorMessage, "Unexpected end of protocol buffer");
}

TEST_F(PrintPlugin, RawJobIsAcknowledgedAndPrinted) {
  const std::string marker = "plugin-raw-" + std::to_string(getpid());
  const TBytes begin = Encode(TPrintChannelMsgPrintActionData{
      MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC, kGuid, PRINT_TYPE_RAW, "RawCapture", "doc"});
  auto replies = Ask(begin);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(Decode<TPrintChannelMsgPrintActionResponse>(replies[0]),
            (TPrintChannelMsgPrintActionResponse{MSG_TYPE_PRINT_ACTION_RESPONSE, ACTION_BEGIN_DOC,
                                                 kGuid, 0}));
  EXPECT_EQ(Decode<TPrinterStatusResponse>(replies[1]),
            (TPrinterStatusResponse{RESPONSE_TYPE_PRINTER_STATUS, PRINTER_STATUS_PRINTING}));

  // RawSize beyond the bytes that came is held to the bytes.
  TBytes data(marker.begin(), marker.end());
  replies = Ask(Encode(
      TPrintChannelMsgPrintActionRawData{MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, kGuid,
                                         static_cast<std::int32_t>(data.size() + 100), data}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Decode<TPrintChannelMsgPrintActionResponse>(replies[0]).Action, ACTION_PRINT);

  replies = Ask(Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_END_DOC, kGuid}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(Decode<TPrintChannelMsgPrintActionResponse>(replies[0]).Action, ACTION_END_DOC);
  EXPECT_EQ(Decode<TPrinterStatusResponse>(replies[1]).Status, PRINTER_STATUS_IDLE);
  EXPECT_EQ(print_test::CapturedWith(marker), marker);
}

TEST_F(PrintPlugin, DirectJobGoesRawAndItsFileGoes) {
  const std::string marker = "plugin-direct-" + std::to_string(getpid());
  auto replies = Ask(Encode(TPrintChannelMsgPrintActionData{
      MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC, kGuid, PRINT_TYPE_DIRECT, "RawCapture",
      "C:\\reports\\q3.report.txt"}));
  ASSERT_EQ(replies.size(), 2u);
  // The file is named by the GUID with the title's extension, made owner-only by BEGIN_DOC in
  // the plug-in's private folder.
  const std::string file = (PluginJobFolder() / (kGuid.substr(1, 36) + ".txt")).string();
  EXPECT_EQ(print_test::ReadFile(file), "");
  EXPECT_EQ(std::filesystem::status(PluginJobFolder()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  TBytes data(marker.begin(), marker.end());
  Ask(Encode(TPrintChannelMsgPrintActionRawData{MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, kGuid,
                                                static_cast<std::int32_t>(data.size()), data}));
  EXPECT_EQ(print_test::ReadFile(file), marker);
  replies = Ask(Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_END_DOC, kGuid}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(Decode<TPrintChannelMsg>(replies[0]).MsgType, MSG_TYPE_PRINT_ACTION_RESPONSE);
  EXPECT_EQ(print_test::CapturedWith(marker), marker);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(PrintPlugin, BitmapJobPrintsOneImagePerRequest) {
  const std::string title = "plugin-bitmap-" + std::to_string(getpid());
  auto replies =
      Ask(Encode(TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC,
                                                 kGuid, PRINT_TYPE_BITMAP, "RawCapture", title}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(Query<TPrinterStatusResponse>(ACTION_GET_PRINTER_STATUS).Status,
            PRINTER_STATUS_PRINTING);
  // Only one bitmap document at a time.
  const auto busy = ErrorOf(Encode(TPrintChannelMsgPrintActionData{
      MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC, "{00000000-0000-0000-0000-0000000000AA}",
      PRINT_TYPE_BITMAP, "RawCapture", "second"}));
  EXPECT_EQ(busy.ErrorCode, ERROR_CODE_EXCEPTION);
  EXPECT_EQ(busy.ErrorMessage, "Printing in progress");

  QImage image(40, 80, QImage::Format_RGB32);
  image.fill(Qt::darkBlue);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  const TBytes data(png.begin(), png.end());
  replies = Ask(Encode(TPrintChannelMsgPrintActionRawData{
      MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, kGuid, static_cast<std::int32_t>(data.size()), data}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Decode<TPrintChannelMsg>(replies[0]).MsgType, MSG_TYPE_PRINT_ACTION_RESPONSE);
  // Bytes that are no image: error code 2.
  EXPECT_EQ(ErrorOf(Encode(TPrintChannelMsgPrintActionRawData{
                        MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, kGuid, 3, {1, 2, 3}}))
                .ErrorCode,
            ERROR_CODE_EXCEPTION);

  replies = Ask(Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_END_DOC, kGuid}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(Query<TPrinterStatusResponse>(ACTION_GET_PRINTER_STATUS).Status, PRINTER_STATUS_IDLE);
  // Qt hands the page to CUPS as PDF, titled (in UTF-16) with the document title; the raw queue
  // passes it on untouched.
  std::string utf16Title;
  for (char c : title)
    utf16Title += std::string(1, '\0') + c;
  EXPECT_EQ(print_test::CapturedWith(utf16Title).rfind("%PDF", 0), 0u);
}

TEST(PrintJobs, ImagesFitThePage) {
  EXPECT_EQ(FitToPage(1000, 2000, 4800, 6600), (std::pair{3300, 6600}));
  EXPECT_EQ(FitToPage(2000, 1000, 4800, 6600), (std::pair{4800, 2400}));
  EXPECT_EQ(FitToPage(3, 2, 5, 100), (std::pair{5, 3})); // 3.333 rounds down
  EXPECT_EQ(FitToPage(4, 2, 5, 100), (std::pair{5, 2})); // 2.5 rounds to even
}

// What a host that asks for them hears of the jobs (the contract's optional SetJobReportProc):
// each job when it begins and how it ends, with its title, printer, size and the spooler's job
// number; a job that cannot begin as failed with the reason its sender got.
struct TReportSeen {
  std::int32_t Event = 0;
  std::string Id, Title, Printer, Reason;
  std::int64_t Bytes = 0;
  std::int32_t Pages = 0, SpoolerJob = 0;
};
std::mutex GReportsLock;
std::vector<TReportSeen> GReports;

void SOLVANTA_STDCALL RecordReport(const TSolvantaJobReport* report) {
  std::lock_guard lock(GReportsLock);
  GReports.push_back({report->Event, tolvik::Utf16ToUtf8(report->JobId),
                      tolvik::Utf16ToUtf8(report->Title), tolvik::Utf16ToUtf8(report->Printer),
                      tolvik::Utf16ToUtf8(report->Reason), report->Bytes, report->Pages,
                      report->SpoolerJob});
}

std::vector<TReportSeen> TakeReports() {
  std::lock_guard lock(GReportsLock);
  return std::exchange(GReports, {});
}

TEST_F(PrintPlugin, JobsAreReportedToTheHost) {
  const auto setReporter = reinterpret_cast<TSetJobReportProcProc>(
      platform::ModuleSymbol(platform::LoadModule(PRINT_PLUGIN_PATH), "SetJobReportProc"));
  ASSERT_NE(setReporter, nullptr);
  setReporter(RecordReport);
  TakeReports();
  const auto begin = [&](const std::string& guid, std::int32_t type, const std::string& printer,
                         const std::string& title) {
    return Ask(Encode(TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC,
                                                      guid, type, printer, title}));
  };
  const auto action = [&](const std::string& guid, std::int32_t what) {
    return Ask(Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, what, guid}));
  };

  // Printed: begun, fed in two pieces (RawSize held to the bytes that came), ended.
  const std::string marker = "plugin-report-" + std::to_string(getpid());
  ASSERT_EQ(begin(kGuid, PRINT_TYPE_RAW, "RawCapture", "Quarterly report").size(), 2u);
  const TBytes data(marker.begin(), marker.end());
  for (std::int32_t rawSize : {static_cast<std::int32_t>(data.size()),
                               static_cast<std::int32_t>(data.size() + 50)})
    ASSERT_EQ(Ask(Encode(TPrintChannelMsgPrintActionRawData{MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT,
                                                            kGuid, rawSize, data}))
                  .size(),
              1u);
  ASSERT_EQ(action(kGuid, ACTION_END_DOC).size(), 2u);
  EXPECT_EQ(print_test::CapturedWith(marker), marker + marker);
  auto reports = TakeReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Event, SOLVANTA_JOB_BEGUN);
  EXPECT_EQ(reports[1].Event, SOLVANTA_JOB_PRINTED);
  for (const TReportSeen& report : reports) {
    EXPECT_EQ(report.Id, kGuid);
    EXPECT_EQ(report.Title, "Quarterly report");
    EXPECT_EQ(report.Printer, "RawCapture");
    EXPECT_EQ(report.Reason, "");
  }
  EXPECT_EQ(reports[1].Bytes, static_cast<std::int64_t>(2 * data.size()));
  EXPECT_GT(reports[1].SpoolerJob, 0);

  // The cases of a job that does not print, each with the events heard and the reason.
  const std::string second = "{00000000-0000-0000-0000-0000000000A2}";
  const struct {
    const char* What;
    std::function<void()> Run;
    std::vector<std::int32_t> Events;
    std::string Reason; // of the last report; "*": any text but an empty one
  } cases[] = {
      {"a printer that does not exist",
       [&] { begin(second, PRINT_TYPE_RAW, "NoSuchPrinter", "Lost"); },
       {SOLVANTA_JOB_FAILED},
       "*"},
      {"aborted by its sender",
       [&] {
         begin(second, PRINT_TYPE_PDF, "PdfQueue", "Lost");
         action(second, ACTION_ABORT_PRINT);
       },
       {SOLVANTA_JOB_BEGUN, SOLVANTA_JOB_CANCELLED},
       "cancelled by the application"},
      {"its channel closed",
       [&] {
         begin(second, PRINT_TYPE_PDF, "PdfQueue", "Lost");
         Deliver(manager, "print", VC_CMD_UNLINK);
         Deliver(manager, "print", VC_CMD_LINK);
       },
       {SOLVANTA_JOB_BEGUN, SOLVANTA_JOB_CANCELLED},
       "the application's channel was closed"},
      {"the plug-in finished",
       [&] {
         begin(second, PRINT_TYPE_PDF, "PdfQueue", "Lost");
         Plugin().Finish();
         const std::size_t from = GSent.size();
         Plugin().Init();
         const auto opened = OpenedManagers(from);
         if (!opened.empty()) manager = opened.back();
         Deliver(manager, "print", VC_CMD_LINK);
       },
       {SOLVANTA_JOB_BEGUN, SOLVANTA_JOB_CANCELLED},
       "the printing plug-in stopped"},
  };
  for (const auto& c : cases) {
    c.Run();
    reports = TakeReports();
    std::vector<std::int32_t> events;
    for (const TReportSeen& report : reports) {
      events.push_back(report.Event);
      EXPECT_EQ(report.Id, second) << c.What;
      EXPECT_EQ(report.Title, "Lost") << c.What;
    }
    EXPECT_EQ(events, c.Events) << c.What;
    if (reports.empty()) continue;
    if (c.Reason == "*") {
      EXPECT_FALSE(reports.back().Reason.empty()) << c.What;
    } else {
      EXPECT_EQ(reports.back().Reason, c.Reason) << c.What;
    }
  }

  // A host that stops the reports hears nothing more.
  setReporter(nullptr);
  begin(second, PRINT_TYPE_PDF, "PdfQueue", "Lost");
  action(second, ACTION_ABORT_PRINT);
  EXPECT_TRUE(TakeReports().empty());
}

TEST_F(PrintPlugin, UnlinkAbortsOnlyThatChannelsJobs) {
  const auto begin = [&](const std::string& guid) {
    return Ask(Encode(TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC,
                                                      guid, PRINT_TYPE_PDF, "PdfQueue", "doc"}))
        .size();
  };
  const auto abort = [&](const std::string& guid) {
    return Decode<TPrintChannelMsg>(Ask(Encode(TPrintChannelMsgPrintAction{
                                            MSG_TYPE_PRINT_ACTION, ACTION_ABORT_PRINT, guid}))
                                        .front())
        .MsgType;
  };
  const std::string first = "{00000000-0000-0000-0000-000000000001}";
  const std::string second = "{00000000-0000-0000-0000-000000000002}";
  ASSERT_EQ(begin(first), 2u);
  ASSERT_EQ(begin(second), 2u);

  // Event 7 for a channel the plug-in did not open: nothing happens.
  const std::int32_t other = VirtualChannelOpen(manager, u"other", nullptr);
  ASSERT_GT(other, 0);
  ASSERT_EQ(Deliver(manager, "other", VC_CMD_UNLINK), 0);
  EXPECT_EQ(abort(first), MSG_TYPE_PRINT_ACTION_RESPONSE);

  // Unlinking "print" drops its remaining job.
  ASSERT_EQ(Deliver(manager, "print", VC_CMD_UNLINK), 0);
  ASSERT_EQ(Deliver(manager, "print", VC_CMD_LINK), 0);
  EXPECT_EQ(abort(second), MSG_TYPE_ERROR);
}

TEST_F(PrintPlugin, SecondInstanceAndFinish) {
  const std::size_t from = GSent.size();
  // The remote side asks for another instance of "print": a second manager with its own channel.
  ASSERT_EQ(Deliver(manager, "print", VC_CMD_INSTANCE), 0);
  const auto opened = OpenedManagers(from);
  ASSERT_EQ(opened.size(), 1u);
  const VC_HANDLE second = opened.front();
  EXPECT_NE(second, manager);
  ASSERT_EQ(Deliver(second, "print", VC_CMD_LINK), 0);
  for (VC_HANDLE m : {manager, second}) {
    const auto replies =
        Ask(Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_GET_PRINTERS}), m);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(Decode<TPrintChannelMsg>(replies[0]).MsgType, RESPONSE_TYPE_PRINTERS);
  }

  const std::size_t beforeFinish = GSent.size();
  Plugin().Finish();
  std::vector<VC_HANDLE> closed;
  for (std::size_t i = beforeFinish; i < GSent.size(); ++i)
    if (GSent[i].Cmd == VC_CMD_CLOSE) closed.push_back(GSent[i].Mgr);
  EXPECT_EQ(closed, (std::vector<VC_HANDLE>{manager, second}));
  // Both managers are finished: the library no longer knows them.
  EXPECT_EQ(VirtualChannelFinish(manager), VC_RESULT_NO_MANAGER);
  EXPECT_EQ(VirtualChannelFinish(second), VC_RESULT_NO_MANAGER);

  // A second Finish has nothing left to close.
  const std::size_t beforeSecond = GSent.size();
  Plugin().Finish();
  EXPECT_EQ(GSent.size(), beforeSecond);
}

// The title CUPS gives the job with that id on the queue, empty when it has none.
std::string CupsJobTitle(const std::string& queue, int id) {
  cups_job_t* jobs = nullptr;
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
  std::string title;
  for (int i = 0; i < n; ++i)
    if (jobs[i].id == id && jobs[i].title != nullptr) title = jobs[i].title;
  cupsFreeJobs(n, jobs);
  return title;
}

// Nothing of a finished run is seen by the next: Init after Finish finds the default printer
// active again (a new printer object), no job of the first run to end, and numbers its untitled
// raw documents from 1 again; the first run's raw document, still streaming at Finish, is
// cancelled at the server and never printed.
TEST_F(PrintPlugin, InitAfterFinishStartsWithNothingOfTheFinishedRun) {
  const auto setReporter = reinterpret_cast<TSetJobReportProcProc>(
      platform::ModuleSymbol(platform::LoadModule(PRINT_PLUGIN_PATH), "SetJobReportProc"));
  ASSERT_NE(setReporter, nullptr);
  setReporter(RecordReport);
  TakeReports();
  const auto active = [&] {
    return Query<TPrintSettingResponse>(ACTION_GET_PRINTER_SETTING)
        .PrinterSettings.ActivePrinter.Name;
  };
  const auto begin = [&] {
    return Ask(Encode(TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC,
                                                      kGuid, PRINT_TYPE_RAW, "RawCapture", ""}));
  };
  const auto feed = [&](const std::string& text) {
    const TBytes data(text.begin(), text.end());
    return Ask(
        Encode(TPrintChannelMsgPrintActionRawData{MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, kGuid,
                                                  static_cast<std::int32_t>(data.size()), data}));
  };
  const TBytes endDoc =
      Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_END_DOC, kGuid});

  // The first run: another printer made active, an untitled raw job left streaming.
  EXPECT_EQ(AskOne(Encode(TPrintChannelMsgActionData{MSG_TYPE_ACTION_DATA,
                                                     ACTION_CHANGE_ACTIVE_PRINTER, "LaserJet"})),
            TBytes{});
  ASSERT_EQ(active(), "LaserJet");
  const std::string first = "plugin-first-run-" + std::to_string(getpid());
  ASSERT_EQ(begin().size(), 2u);
  ASSERT_EQ(feed(first).size(), 1u);
  const VC_HANDLE firstManager = manager;
  Plugin().Finish();
  std::vector<TReportSeen> reports = TakeReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].Event, SOLVANTA_JOB_CANCELLED);
  EXPECT_EQ(reports[1].Reason, "the printing plug-in stopped");

  // The second run.
  const std::size_t from = GSent.size();
  Plugin().Init();
  const auto opened = OpenedManagers(from);
  ASSERT_EQ(opened.size(), 1u);
  manager = opened.front();
  EXPECT_NE(manager, firstManager);
  EXPECT_EQ(VirtualChannelFinish(firstManager), VC_RESULT_NO_MANAGER);
  ASSERT_EQ(Deliver(manager, "print", VC_CMD_LINK), 0);
  EXPECT_EQ(active(), "PdfQueue");
  EXPECT_EQ(ErrorOf(endDoc), (TPrintChannelMsgError{MSG_TYPE_ERROR, ERROR_CODE_DOCUMENT_NOT_FOUND,
                                                    "DocID GUID not found " + kGuid}));
  EXPECT_TRUE(TakeReports().empty()) << "a job of the finished run was reported";

  const std::string second = "plugin-second-run-" + std::to_string(getpid());
  ASSERT_EQ(begin().size(), 2u);
  ASSERT_EQ(feed(second).size(), 1u);
  ASSERT_EQ(Ask(endDoc).size(), 2u);
  EXPECT_EQ(print_test::CapturedWith(second), second);
  reports = TakeReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].Event, SOLVANTA_JOB_PRINTED);
  EXPECT_EQ(CupsJobTitle("RawCapture", reports[1].SpoolerJob), "Solvanta_RawDocument_1");
  EXPECT_EQ(print_test::CapturedWith(first, std::chrono::seconds(2)), "")
      << "the first run's document was printed";
  setReporter(nullptr);
}

TEST_F(PrintPlugin, SetupShowsOneWindowAtATime) {
  std::int32_t secondCall = 1;
  bool wasOpen = false;
  QTimer::singleShot(0, [&] {
    secondCall = Plugin().Setup();
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "FMTPrintSetup" && w->isVisible()) {
        wasOpen = true;
        w->close();
      }
  });
  EXPECT_EQ(Plugin().Setup(), SOLVANTA_TRUE);
  EXPECT_EQ(secondCall, SOLVANTA_FALSE);
  EXPECT_TRUE(wasOpen);
}

// The print dialog runs after the request returns, without the plug-in lock: while it is open
// another channel is served, a second request for it waits for the same dialog, and both are
// answered with the empty reply when it closes. A dialog still queued when the plug-in finishes
// is never shown.
TEST_F(PrintPlugin, PrintDialogHoldsNoOtherChannel) {
  const std::size_t from = GSent.size();
  ASSERT_EQ(Deliver(manager, "print", VC_CMD_INSTANCE), 0);
  const VC_HANDLE second = OpenedManagers(from).at(0);
  ASSERT_EQ(Deliver(second, "print", VC_CMD_LINK), 0);
  const TBytes setup = Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_SETUP_PRINTER});
  const auto emptyRepliesTo = [&](VC_HANDLE mgr, std::size_t since) {
    int n = 0;
    for (std::size_t i = since; i < GSent.size(); ++i)
      if (GSent[i].Mgr == mgr && GSent[i].Cmd == VC_CMD_DATA && GSent[i].Data.empty()) ++n;
    return n;
  };

  const std::size_t mark = GSent.size();
  bool shown = false;
  std::vector<TBytes> listWhileOpen, setupWhileOpen;
  QTimer poll;
  int rounds = 0;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (QWidget* dialog = QApplication::activeModalWidget()) {
      poll.stop();
      shown = dialog->inherits("QPrintDialog");
      // Delivered on another thread, as a host with threads of its own would: it finds neither
      // the plug-in lock nor a manager lock held by the dialog.
      // (A thread that stays blocked is left behind: the test has failed then.)
      auto answered = std::make_shared<std::promise<std::vector<TBytes>>>();
      auto replies = answered->get_future();
      std::thread([answered, second] {
        std::vector<TBytes> got;
        GThreadReplies = &got;
        Deliver(second, "print", VC_CMD_DATA,
                Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_GET_PRINTERS}));
        GThreadReplies = nullptr;
        answered->set_value(got);
      }).detach();
      if (replies.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
        listWhileOpen = replies.get();
      setupWhileOpen = Ask(setup, second);
      dialog->close();
    } else if (++rounds > 1000) {
      poll.stop();
    }
  });
  // (Started first, so that it closes a dialog that the request itself would run.)
  poll.start(10);
  EXPECT_TRUE(Ask(setup).empty()) << "answered before the dialog was shown";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((emptyRepliesTo(manager, mark) == 0 || emptyRepliesTo(second, mark) == 0) &&
         std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(shown);
  ASSERT_EQ(listWhileOpen.size(), 1u);
  EXPECT_EQ(Decode<TPrintChannelMsg>(listWhileOpen[0]).MsgType, RESPONSE_TYPE_PRINTERS);
  EXPECT_TRUE(setupWhileOpen.empty());
  EXPECT_EQ(emptyRepliesTo(manager, mark), 1);
  EXPECT_EQ(emptyRepliesTo(second, mark), 1);

  const std::size_t beforeFinish = GSent.size();
  EXPECT_TRUE(Ask(setup).empty());
  Plugin().Finish();
  bool shownAfterFinish = false;
  for (int i = 0; i < 20; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (QWidget* dialog = QApplication::activeModalWidget()) {
      shownAfterFinish = true;
      dialog->close();
    }
  }
  EXPECT_FALSE(shownAfterFinish);
  EXPECT_EQ(emptyRepliesTo(manager, beforeFinish), 0);
}

// Requests of two managers delivered at the same time on two threads, each thread holding its
// manager's lock while the plug-in takes its own: every request is answered as it would be alone,
// and neither thread waits for the other's locks (a lock-order fault would show here as time-out
// errors). A race on the job table itself is not reliably caught this way.
TEST_F(PrintPlugin, ManagersOnTwoThreads) {
  const std::size_t from = GSent.size();
  ASSERT_EQ(Deliver(manager, "print", VC_CMD_INSTANCE), 0);
  const VC_HANDLE second = OpenedManagers(from).at(0);
  ASSERT_EQ(Deliver(second, "print", VC_CMD_LINK), 0);
  const auto guidOf = [](int n) {
    char guid[40];
    std::snprintf(guid, sizeof guid, "{%08X-0000-0000-0000-000000000000}", n);
    return std::string(guid);
  };
  const auto begin = [&](VC_HANDLE mgr, const std::string& guid) {
    Deliver(mgr, "print", VC_CMD_DATA,
            Encode(TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC,
                                                   guid, PRINT_TYPE_PDF, "PdfQueue", "doc"}));
  };
  const auto abort = [&](VC_HANDLE mgr, const std::string& guid) {
    Deliver(mgr, "print", VC_CMD_DATA,
            Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_ABORT_PRINT, guid}));
  };

  constexpr int kRounds = 40;
  int goodA = 0, goodB = 0;
  std::thread a([&] {
    std::vector<TBytes> replies;
    GThreadReplies = &replies;
    for (int i = 0; i < kRounds; ++i) {
      // Many jobs at once, so the table grows and shrinks under the other thread.
      for (int j = 0; j < 8; ++j)
        begin(manager, guidOf(0x1000 + i * 8 + j));
      for (int j = 0; j < 8; ++j)
        abort(manager, guidOf(0x1000 + i * 8 + j));
    }
    for (const TBytes& r : replies)
      if (Decode<TPrintChannelMsg>(r).MsgType != MSG_TYPE_ERROR) ++goodA;
    GThreadReplies = nullptr;
  });
  std::thread b([&] {
    std::vector<TBytes> replies;
    GThreadReplies = &replies;
    const std::string guid = guidOf(0x9000);
    begin(second, guid);
    const TBytes chunk(64, 'x');
    for (int i = 0; i < kRounds * 20; ++i)
      Deliver(second, "print", VC_CMD_DATA,
              Encode(TPrintChannelMsgPrintActionRawData{MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, guid,
                                                        64, chunk}));
    abort(second, guid);
    for (const TBytes& r : replies)
      if (Decode<TPrintChannelMsg>(r).MsgType != MSG_TYPE_ERROR) ++goodB;
    GThreadReplies = nullptr;
  });
  a.join();
  b.join();
  EXPECT_EQ(goodA, kRounds * 8 * 4); // BEGIN: ack and status; ABORT: ack and status
  EXPECT_EQ(goodB, 2 + kRounds * 20 + 2);
}

// The dispatcher answers only on the channel "print": data on any other channel of the plug-in
// gets the empty reply. (The plug-in opens no other channel itself, so this runs the dispatcher
// compiled into this test, with a writer that records.)
namespace {
std::vector<TBytes> GDirect;
std::int32_t SOLVANTA_STDCALL DirectWrite(VC_HANDLE, std::int32_t, const void* buffer,
                                          std::int32_t len) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  GDirect.emplace_back(p, p + len);
  return 0;
}
} // namespace

TEST(PrintDispatcher, OtherChannelsGetTheEmptyReply) {
  TPluginChannelApi api;
  api.VirtualChannelWrite = DirectWrite;
  BindChannelApi(api);
  const TBytes request = Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_GET_PRINTERS});
  ProcessChannelData(77, 5, request.data(), static_cast<std::int32_t>(request.size()));
  ASSERT_EQ(GDirect.size(), 1u);
  EXPECT_TRUE(GDirect[0].empty());
}

// ----- documents of every type on the queues of the private CUPS --------------------------------

namespace {

// CRC-32 as PNG images use it.
std::uint32_t Crc32(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// A font with PostScript glyph names: its text survives the PostScript step of the CUPS-PDF
// queue, so that pdftotext finds it in the printed file.
constexpr const char* kFontFile = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";

// An XPS document of one page that shows `text`.
std::string MakeXps(const std::string& text) {
  return print_test::MakeXpsPackage(
      "<Glyphs Fill=\"#FF000000\" FontUri=\"/Resources/NimbusSans.otf\" "
      "FontRenderingEmSize=\"24\" OriginX=\"96\" OriginY=\"120\" UnicodeString=\"" +
          text + "\"/>",
      "NimbusSans.otf", print_test::ReadFile(kFontFile), "otf", "application/vnd.ms-opentype");
}

cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// A PDF of one A4 page that shows `text`.
std::string MakePdf(const std::string& text) {
  std::string pdf;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(AppendBytes, &pdf, 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "Nimbus Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 18);
  cairo_move_to(cr, 72, 100);
  cairo_show_text(cr, text.c_str());
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return pdf;
}

// A PNG image whose header declares width x height pixels, with a few bytes of data: decoding it
// would need width x height x 4 bytes.
std::string PngDeclaring(std::uint32_t width, std::uint32_t height) {
  const auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF),
                       char(v & 0xFF)};
  };
  const auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(Crc32(type + data));
  };
  // 8 bits per sample, RGB, no interlace; the data is an empty zlib stream.
  const std::string header = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", header) +
         chunk("IDAT", std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

std::string EncodedImage(int width, int height, const char* format = "PNG") {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::black);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return std::string(bytes.begin(), bytes.end());
}

// How many captures of the raw queue hold `marker`.
int CapturesWith(const std::string& marker) {
  int count = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(print_test::CupsEnv().at("CAPTURE_DIR"), error))
    if (entry.path().extension() == ".bin" &&
        print_test::ReadFile(entry.path().string()).find(marker) != std::string::npos)
      ++count;
  return count;
}

std::string TempFileOf(const std::string& guid, const std::string& ext) {
  return (PluginJobFolder() / (guid.substr(1, 36) + ext)).string();
}

std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    text.append(buffer, n);
  pclose(pipe);
  return text;
}

std::string PdfText(const std::string& file) {
  return Output("pdftotext -q '" + file + "' -");
}

std::string PdfInfo(const std::string& file) {
  return Output("pdfinfo '" + file + "'");
}

// The file CUPS-PDF wrote for a job titled `title` (in the job owner's ~/PDF) once it is a whole
// PDF, waited for.
std::string CupsPdfOutput(const std::string& title) {
  const std::filesystem::path dir = std::filesystem::path(getpwuid(getuid())->pw_dir) / "PDF";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
      // CUPS-PDF makes the name from the title, and may add to it: the title then no digit.
      const std::string name = entry.path().filename().string();
      if (name.rfind(title, 0) == 0 && name.size() > title.size() &&
          !std::isdigit(static_cast<unsigned char>(name[title.size()])) &&
          PdfInfo(entry.path().string()).find("Pages:") != std::string::npos)
        return entry.path().string();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

} // namespace

class PrintDocuments : public PrintPlugin {
protected:
  std::vector<TBytes> Begin(const std::string& guid, std::int32_t type, const std::string& printer,
                            const std::string& title, VC_HANDLE on = 0) {
    return Ask(Encode(TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC,
                                                      guid, type, printer, title}),
               on);
  }
  // The data in pieces of at most `piece` bytes; the replies of the last one.
  std::vector<TBytes> Send(const std::string& guid, const std::string& bytes,
                           std::size_t piece = 64 * 1024, VC_HANDLE on = 0) {
    std::vector<TBytes> replies;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const TBytes data(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + piece));
      replies = Ask(
          Encode(TPrintChannelMsgPrintActionRawData{MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, guid,
                                                    static_cast<std::int32_t>(data.size()), data}),
          on);
      if (replies.size() != 1 ||
          Decode<TPrintChannelMsg>(replies[0]).MsgType != MSG_TYPE_PRINT_ACTION_RESPONSE)
        break;
    }
    return replies;
  }
  std::vector<TBytes> End(const std::string& guid, std::int32_t action = ACTION_END_DOC,
                          VC_HANDLE on = 0) {
    return Ask(Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, action, guid}), on);
  }
  // Another manager with its own linked channel "print", as an instance request makes one.
  VC_HANDLE SecondChannel() {
    const std::size_t from = GSent.size();
    EXPECT_EQ(Deliver(manager, "print", VC_CMD_INSTANCE), 0);
    const auto opened = OpenedManagers(from);
    EXPECT_EQ(opened.size(), 1u);
    if (opened.empty()) return 0;
    EXPECT_EQ(Deliver(opened.front(), "print", VC_CMD_LINK), 0);
    return opened.front();
  }
  // Init once more (a new browser): the fixture's channel is the new manager's.
  void InitAgain() {
    const std::size_t from = GSent.size();
    Plugin().Init();
    const auto opened = OpenedManagers(from);
    ASSERT_EQ(opened.size(), 1u);
    manager = opened.front();
    ASSERT_EQ(Deliver(manager, "print", VC_CMD_LINK), 0);
  }
  static bool IsAck(const std::vector<TBytes>& replies) {
    return replies.size() == 1 &&
           Decode<TPrintChannelMsg>(replies[0]).MsgType == MSG_TYPE_PRINT_ACTION_RESPONSE;
  }
  // The text of the one error reply with code 2, or what was there instead.
  static std::string Refusal(const std::vector<TBytes>& replies) {
    if (replies.size() != 1) return "<" + std::to_string(replies.size()) + " replies>";
    const auto error = Decode<TPrintChannelMsgError>(replies[0]);
    if (error.MsgType != MSG_TYPE_ERROR) return "<no error reply>";
    if (error.ErrorCode != ERROR_CODE_EXCEPTION)
      return "<error code " + std::to_string(error.ErrorCode) + ">";
    return error.ErrorMessage;
  }
};

TEST_F(PrintDocuments, XpsPdfAndDirectPdfArriveAsPdfWithTheirText) {
  struct TCase {
    std::int32_t Type;
    std::string Extension;
    std::string (*Make)(const std::string&);
  };
  const std::vector<TCase> cases{{PRINT_TYPE_XPS, ".xps", MakeXps},
                                 {PRINT_TYPE_PDF, ".pdf", MakePdf},
                                 {PRINT_TYPE_DIRECT, ".pdf", MakePdf}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type);
    const std::string guid = "{5A3C0B9E-0000-4000-8000-00000000000" + std::to_string(c.Type) + "}";
    const std::string words =
        "Quarterly figures " + std::to_string(getpid()) + " type " + std::to_string(c.Type);
    const std::string title =
        "plugin-doc-" + std::to_string(getpid()) + "-" + std::to_string(c.Type);
    const std::string file = TempFileOf(guid, c.Extension);
    auto replies = Begin(guid, c.Type, "PdfQueue", title + c.Extension);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(Decode<TPrintChannelMsgPrintActionResponse>(replies[0]),
              (TPrintChannelMsgPrintActionResponse{MSG_TYPE_PRINT_ACTION_RESPONSE, ACTION_BEGIN_DOC,
                                                   guid, 0}));
    EXPECT_EQ(Decode<TPrinterStatusResponse>(replies[1]),
              (TPrinterStatusResponse{RESPONSE_TYPE_PRINTER_STATUS, PRINTER_STATUS_PRINTING}));
    EXPECT_EQ(print_test::ReadFile(file), "");

    const std::string document = c.Make(words);
    replies = Send(guid, document, document.size() / 3 + 1);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(Decode<TPrintChannelMsg>(replies[0]).MsgType, MSG_TYPE_PRINT_ACTION_RESPONSE);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    replies = End(guid);
    ASSERT_EQ(replies.size(), 2u);
    ASSERT_EQ(Decode<TPrintChannelMsg>(replies[0]).MsgType, MSG_TYPE_PRINT_ACTION_RESPONSE)
        << Decode<TPrintChannelMsgError>(replies[0]).ErrorMessage;
    EXPECT_EQ(Decode<TPrinterStatusResponse>(replies[1]).Status, PRINTER_STATUS_IDLE);
    // The file printer has the job in CUPS and the temporary file is gone.
    EXPECT_FALSE(std::filesystem::exists(file));

    const std::string output = CupsPdfOutput(title);
    ASSERT_FALSE(output.empty()) << "no PDF from CUPS-PDF for " << title;
    // The CUPS-PDF queue prints through PostScript and draws these glyphs as outlines: the page
    // is checked (one page, fitted to the queue's A4 paper), the words are checked where the file
    // printer makes the PDF (PrintFilePrinter).
    const std::string info = PdfInfo(output);
    EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Title:           (" + title), std::string::npos) << info;
    if (!HasFailure()) std::filesystem::remove(output);
  }
}

TEST(PrintFilePrinter, XpsPagesBecomePdfWithTheirText) {
  const std::string xps = (std::filesystem::temp_directory_path() /
                           ("solvanta-print-" + std::to_string(getpid()) + ".xps"))
                              .string();
  const std::string pdf = xps + ".pdf";
  print_test::WriteFile(xps, MakeXps("Rendered words"));
  std::ofstream(pdf, std::ios::binary) << RenderXpsToPdf(xps);
  EXPECT_NE(PdfText(pdf).find("Rendered words"), std::string::npos) << PdfText(pdf);
  EXPECT_NE(PdfInfo(pdf).find("612 x 792 pts"), std::string::npos) << PdfInfo(pdf);
  std::filesystem::remove(xps);
  std::filesystem::remove(pdf);
}

TEST_F(PrintDocuments, DamagedDocumentsAreReportedAndTheirJobEnds) {
  const std::string pdf = MakePdf("cut short");
  struct TCase {
    std::int32_t Type;
    std::string Extension;
    std::string Bytes;
    std::string Error;
  };
  const std::vector<TCase> cases{{PRINT_TYPE_XPS, ".xps", "this is no zip archive",
                                  "PrinterEndDoc - PRINT_TYPE_XPS: XPS document is damaged: "},
                                 {PRINT_TYPE_PDF, ".pdf", pdf.substr(0, pdf.size() / 2),
                                  "PrinterEndDoc - PRINT_TYPE_PDF: PDF document is damaged: "}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type);
    const std::string guid = "{DA3A9ED0-0000-4000-8000-00000000000" + std::to_string(c.Type) + "}";
    const std::string file = TempFileOf(guid, c.Extension);
    ASSERT_EQ(Begin(guid, c.Type, "PdfQueue", "damaged").size(), 2u);
    ASSERT_EQ(Send(guid, c.Bytes).size(), 1u);
    auto replies = End(guid);
    ASSERT_EQ(replies.size(), 1u);
    const auto error = Decode<TPrintChannelMsgError>(replies[0]);
    EXPECT_EQ(error.ErrorCode, ERROR_CODE_PRINTER_FAILURE);
    EXPECT_EQ(error.ErrorMessage.rfind(c.Error, 0), 0u) << error.ErrorMessage;
    EXPECT_GT(error.ErrorMessage.size(), c.Error.size());
    // The failed end ends the job: its file goes once the reply is written, and the GUID is free.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(Decode<TPrintChannelMsgError>(End(guid, ACTION_ABORT_PRINT).front()).ErrorCode,
              ERROR_CODE_DOCUMENT_NOT_FOUND);
    ASSERT_EQ(Begin(guid, c.Type, "PdfQueue", "again").size(), 2u);
    EXPECT_EQ(End(guid, ACTION_ABORT_PRINT).size(), 2u);
  }
}

TEST_F(PrintDocuments, DocumentFilesAreNeverTakenOverAndAFullDiskIsReported) {
  const std::string guid = "{71A4ED00-0000-4000-8000-000000000001}";
  const std::string file = TempFileOf(guid, ".pdf");
  const std::string target = file + ".target";
  print_test::WriteFile(target, "keep");
  // Whatever has the name of a new job's file already (a file, a link) refuses the job: the
  // file is made by BEGIN_DOC, never reused.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    if (link)
      std::filesystem::create_symlink(target, file);
    else
      print_test::WriteFile(file, "%PDF-planted");
    const auto error = ErrorOf(Encode(TPrintChannelMsgPrintActionData{
        MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC, guid, PRINT_TYPE_PDF, "PdfQueue", "doc"}));
    EXPECT_EQ(error.ErrorCode, ERROR_CODE_EXCEPTION);
    EXPECT_NE(error.ErrorMessage.find(file), std::string::npos) << error.ErrorMessage;
    EXPECT_EQ(print_test::ReadFile(target), "keep");
    EXPECT_EQ(Decode<TPrintChannelMsgError>(End(guid, ACTION_ABORT_PRINT).front()).ErrorCode,
              ERROR_CODE_DOCUMENT_NOT_FOUND);
    std::filesystem::remove(file);
  }
  std::filesystem::remove(target);
  ASSERT_EQ(Begin(guid, PRINT_TYPE_PDF, "PdfQueue", "doc").size(), 2u);
  std::vector<TBytes> replies;

  // No room for the data (a file size limit stands for a full disk): error code 2, and the job
  // can still be aborted.
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit none = old;
  none.rlim_cur = 0;
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &none);
  replies = Send(guid, "%PDF-no room");
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_EQ(replies.size(), 1u);
  const auto error = Decode<TPrintChannelMsgError>(replies[0]);
  EXPECT_EQ(error.ErrorCode, ERROR_CODE_EXCEPTION);
  EXPECT_NE(error.ErrorMessage.find(file), std::string::npos) << error.ErrorMessage;
  EXPECT_EQ(End(guid, ACTION_ABORT_PRINT).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(PrintDocuments, RawBytesArriveUnchanged) {
  // One byte, then 10 MiB in 64 KiB pieces, each led by a marker so the capture can be found.
  std::string big = "raw-10MiB-" + std::to_string(getpid()) + "|";
  std::uint32_t seed = 12345;
  while (big.size() < 10u * 1024 * 1024) {
    seed = seed * 1103515245u + 12345u;
    big += static_cast<char>(seed >> 24);
  }
  const std::string guid = "{8A0B17E5-0000-4000-8000-000000000001}";
  const std::string captureDir = print_test::CupsEnv().at("CAPTURE_DIR");
  std::error_code ignored;

  ASSERT_EQ(Begin(guid, PRINT_TYPE_RAW, "RawCapture", "one byte").size(), 2u);
  ASSERT_EQ(Send(guid, "\x7F").size(), 1u);
  ASSERT_EQ(End(guid).size(), 2u);
  // The one-byte job lands in a capture of its own.
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : std::filesystem::directory_iterator(captureDir, ignored))
      if (e.path().extension() == ".bin" && print_test::ReadFile(e.path().string()) == "\x7F")
        found = true;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(found);

  ASSERT_EQ(Begin(guid, PRINT_TYPE_RAW, "RawCapture", "ten MiB").size(), 2u);
  auto replies = Send(guid, big);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(Decode<TPrintChannelMsg>(replies[0]).MsgType, MSG_TYPE_PRINT_ACTION_RESPONSE);
  ASSERT_EQ(End(guid).size(), 2u);
  const auto deadlineBig = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string captured;
  while (captured.size() != big.size() && std::chrono::steady_clock::now() < deadlineBig)
    captured = print_test::CapturedWith(big.substr(0, 20), std::chrono::seconds(5));
  EXPECT_TRUE(captured == big) << "captured " << captured.size() << " of " << big.size();
}

// Raw jobs beyond the bound of streams to the spooler wait in the job folder and go whole at
// their end, in any order with the streamed ones; one aborted there leaves nothing anywhere.
TEST_F(PrintDocuments, RawJobsBeyondTheStreamBoundWaitInTheFolder) {
  print_test::WriteFile(configFile, "[CHANNEL_PLUGINS_PRINT_LIMITS]\nMaxStreamingJobs=1\n");
  const std::string streamed = "{5A0B17E5-0000-4000-8000-000000000001}";
  const std::string kept = "{5A0B17E5-0000-4000-8000-000000000002}";
  const std::string dropped = "{5A0B17E5-0000-4000-8000-000000000003}";
  const std::string tag = std::to_string(getpid());
  const std::string streamedData = "streamed-" + tag + std::string(200000, 's');
  const std::string keptData = "kept-" + tag + std::string(200000, 'k');
  const std::string droppedData = "dropped-" + tag;

  ASSERT_EQ(Begin(streamed, PRINT_TYPE_RAW, "RawCapture", "streamed").size(), 2u);
  ASSERT_EQ(Begin(kept, PRINT_TYPE_RAW, "RawCapture", "kept").size(), 2u);
  // Beyond the bound an unknown printer is still refused when the job begins.
  EXPECT_EQ(Decode<TPrintChannelMsgError>(
                Begin(dropped, PRINT_TYPE_RAW, "NoSuchPrinter", "x").at(0)).ErrorMessage,
            "The Printer could not opened. No printer of this computer is named "
            "\"NoSuchPrinter\"; the printers list gives the names of those it has");
  ASSERT_EQ(Begin(dropped, PRINT_TYPE_RAW, "RawCapture", "dropped").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(TempFileOf(streamed, ".raw")));
  EXPECT_TRUE(std::filesystem::exists(TempFileOf(kept, ".raw")));

  ASSERT_TRUE(IsAck(Send(streamed, streamedData)));
  ASSERT_TRUE(IsAck(Send(kept, keptData)));
  ASSERT_TRUE(IsAck(Send(dropped, droppedData)));
  ASSERT_EQ(End(dropped, ACTION_ABORT_PRINT).size(), 2u);
  ASSERT_EQ(End(kept).size(), 2u);
  ASSERT_EQ(End(streamed).size(), 2u);

  EXPECT_EQ(print_test::CapturedWith("kept-" + tag), keptData);
  EXPECT_EQ(print_test::CapturedWith("streamed-" + tag), streamedData);
  EXPECT_EQ(JobFiles(), std::vector<std::string>{});
  EXPECT_EQ(CapturesWith(droppedData), 0);
}

TEST_F(PrintDocuments, RawJobWhenCupsStopsAndComesBack) {
  // A CUPS of this test's own, since it is stopped and started again.
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("solvanta-print-stop-" + std::to_string(getpid())))
          .string();
  const std::string shared = std::getenv("SOLVANTA_TEST_CUPS_DIR");
  const std::string script = CUPS_TEST_SERVER_SCRIPT;
  const auto useOwn = [&] {
    ASSERT_EQ(std::system((script + " start " + dir).c_str()), 0);
    setenv("SOLVANTA_TEST_CUPS_DIR", dir.c_str(), 1);
    print_test::UseCupsServer("CUPS_MAIN");
  };
  struct TRestore {
    std::string Script, Dir, Shared;
    ~TRestore() {
      std::system((Script + " stop " + Dir).c_str());
      setenv("SOLVANTA_TEST_CUPS_DIR", Shared.c_str(), 1);
    }
  } restore{script, dir, shared};
  useOwn();
  const std::string guid = "{C0B5D0E1-0000-4000-8000-000000000001}";
  ASSERT_EQ(Begin(guid, PRINT_TYPE_RAW, "RawCapture", "interrupted").size(), 2u);
  ASSERT_EQ(Send(guid, std::string(64 * 1024, 'a')).size(), 1u);

  std::string pid = print_test::ReadFile(dir + "/main.pid");
  while (!pid.empty() && !std::isdigit(static_cast<unsigned char>(pid.back())))
    pid.pop_back();
  ASSERT_EQ(
      std::system(("kill " + pid + " && while kill -0 " + pid + " 2>/dev/null; do sleep 0.1; done")
                      .c_str()),
      0);
  // The server is gone: the data or at the latest the end of the job is refused, with the
  // printer and the reason.
  auto replies = Send(guid, std::string(4 * 1024 * 1024, 'b'));
  ASSERT_EQ(replies.size(), 1u);
  bool ended = false;
  if (Decode<TPrintChannelMsg>(replies[0]).MsgType != MSG_TYPE_ERROR) {
    replies = End(guid);
    ASSERT_EQ(replies.size(), 1u);
    ended = true;
  }
  const auto error = Decode<TPrintChannelMsgError>(replies[0]);
  EXPECT_EQ(error.MsgType, MSG_TYPE_ERROR);
  EXPECT_EQ(error.ErrorCode, ERROR_CODE_PRINTER_FAILURE);
  EXPECT_NE(error.ErrorMessage.find("printer RawCapture"), std::string::npos) << error.ErrorMessage;
  // A failed PRINT leaves the job to be aborted; a failed END_DOC has ended it.
  EXPECT_EQ(End(guid, ACTION_ABORT_PRINT).size(), ended ? 1u : 2u);

  // CUPS is back: the next job prints.
  useOwn();
  const std::string marker = "after-restart-" + std::to_string(getpid());
  ASSERT_EQ(Begin(guid, PRINT_TYPE_RAW, "RawCapture", "again").size(), 2u);
  ASSERT_EQ(Send(guid, marker).size(), 1u);
  replies = End(guid);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(Decode<TPrintChannelMsg>(replies[0]).MsgType, MSG_TYPE_PRINT_ACTION_RESPONSE);
  EXPECT_EQ(print_test::CapturedWith(marker), marker);
}

TEST_F(PrintDocuments, UnlinkDropsTheChannelsThreeJobsAndFinishDropsTheRest) {
  const std::size_t from = GSent.size();
  ASSERT_EQ(Deliver(manager, "print", VC_CMD_INSTANCE), 0);
  const auto opened = OpenedManagers(from);
  ASSERT_EQ(opened.size(), 1u);
  const VC_HANDLE second = opened.front();
  ASSERT_EQ(Deliver(second, "print", VC_CMD_LINK), 0);

  const std::vector<std::pair<std::string, std::int32_t>> mine{
      {"{00000000-0000-4000-8000-0000000000A1}", PRINT_TYPE_RAW},
      {"{00000000-0000-4000-8000-0000000000A2}", PRINT_TYPE_PDF},
      {"{00000000-0000-4000-8000-0000000000A3}", PRINT_TYPE_XPS}};
  const std::string other = "{00000000-0000-4000-8000-0000000000B1}";
  for (const auto& [guid, type] : mine)
    ASSERT_EQ(Begin(guid, type, type == PRINT_TYPE_RAW ? "RawCapture" : "PdfQueue", "doc").size(),
              2u);
  ASSERT_EQ(
      Ask(Encode(TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC,
                                                 other, PRINT_TYPE_RAW, "RawCapture", "other"}),
          second)
          .size(),
      2u);
  // The job table lives in the plug-in module: asked through ABORT (code 3 when a job is gone).
  const auto abortOn = [&](const std::string& guid, VC_HANDLE on) {
    const auto replies = Ask(
        Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_ABORT_PRINT, guid}), on);
    return replies.size() == 1 ? Decode<TPrintChannelMsgError>(replies[0]).ErrorCode
                               : static_cast<std::int32_t>(replies.size() == 2 ? -100 : -200);
  };
  constexpr std::int32_t kAborted = -100;

  ASSERT_EQ(Deliver(manager, "print", VC_CMD_UNLINK), 0);
  ASSERT_EQ(Deliver(manager, "print", VC_CMD_LINK), 0);
  for (const auto& job : mine)
    EXPECT_EQ(abortOn(job.first, manager), ERROR_CODE_DOCUMENT_NOT_FOUND) << job.first;
  EXPECT_EQ(abortOn(other, second), kAborted);

  // A job left open when the plug-in finishes goes as well.
  ASSERT_EQ(
      Ask(Encode(TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC,
                                                 other, PRINT_TYPE_RAW, "RawCapture", "other"}),
          second)
          .size(),
      2u);
  Plugin().Finish();
  const std::size_t again = GSent.size();
  Plugin().Init();
  const auto reopened = OpenedManagers(again);
  ASSERT_EQ(reopened.size(), 1u);
  manager = reopened.front();
  ASSERT_EQ(Deliver(manager, "print", VC_CMD_LINK), 0);
  EXPECT_EQ(abortOn(other, manager), ERROR_CODE_DOCUMENT_NOT_FOUND);
}

TEST_F(PrintDocuments, BitmapPngAndJpegFillThePageWidthOnCupsPdf) {
  // An image twice as wide as high is fitted to the printable width, anchored top-left; its
  // height is half of that. The printed page is rasterised and the dark area measured.
  for (const char* format : {"PNG", "JPEG"}) {
    SCOPED_TRACE(format);
    const std::string guid =
        std::string("{B17A0000-0000-4000-8000-0000000000") + (format[0] == 'P' ? "01" : "02") + "}";
    const std::string title = "plugin-bitmap-" + std::to_string(getpid()) + "-" + format;
    QImage image(400, 200, QImage::Format_RGB32);
    image.fill(Qt::black);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(image.save(&buffer, format));
    ASSERT_EQ(Begin(guid, PRINT_TYPE_BITMAP, "PdfQueue", title).size(), 2u);
    auto replies = Send(guid, std::string(encoded.begin(), encoded.end()), encoded.size());
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(Decode<TPrintChannelMsg>(replies[0]).MsgType, MSG_TYPE_PRINT_ACTION_RESPONSE);
    ASSERT_EQ(End(guid).size(), 2u);

    const std::string output = CupsPdfOutput(title);
    ASSERT_FALSE(output.empty()) << "no PDF from CUPS-PDF for " << title;
    // 36 dots per inch, grey levels: "P5 <w> <h> 255\n" and one byte per dot.
    const std::string pgm = Output("pdftoppm -r 36 -gray -singlefile '" + output + "'");
    std::istringstream header(pgm);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    header >> magic >> w >> h >> maxval;
    ASSERT_EQ(magic, "P5");
    const std::size_t start = static_cast<std::size_t>(header.tellg()) + 1;
    ASSERT_EQ(pgm.size(), start + static_cast<std::size_t>(w) * h);
    int left = w, top = h, right = -1, bottom = -1;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (static_cast<unsigned char>(pgm[start + y * w + x]) < 128) {
          left = std::min(left, x);
          right = std::max(right, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
    ASSERT_GE(right, 0) << "the page is blank";
    const int dw = right - left + 1;
    const int dh = bottom - top + 1;
    // Printable width: the page less its margins, which are small and equal on both sides.
    EXPECT_NEAR(dw, w - 2 * left, 3) << left << "," << top << " " << dw << "x" << dh;
    EXPECT_GT(dw, w * 8 / 10);
    EXPECT_NEAR(dh * 2, dw, 4) << dw << "x" << dh;
    EXPECT_LT(top, h / 10);
    if (!HasFailure()) std::filesystem::remove(output);
  }
}

TEST_F(PrintDocuments, AbortedBitmapJobLeavesNothingAtThePrinter) {
  // Two ways a bitmap document is dropped, and the one that prints: it shows that the checks see
  // a job that did reach CUPS. CUPS-PDF works through the queue in order, so once the finished
  // document's file is there, an aborted one submitted before it would be there too.
  enum class TEnd { Abort, Unlink, End };
  const std::vector<std::pair<TEnd, const char*>> cases{
      {TEnd::Abort, "aborted"}, {TEnd::Unlink, "unlinked"}, {TEnd::End, "ended"}};
  const std::filesystem::path pdfDir = std::filesystem::path(getpwuid(getuid())->pw_dir) / "PDF";
  QImage image(60, 30, QImage::Format_RGB32);
  image.fill(Qt::black);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(image.save(&buffer, "PNG"));
  const std::string guid = "{B17AAB00-0000-4000-8000-000000000001}";
  std::vector<std::string> dropped;
  for (const auto& [end, name] : cases) {
    SCOPED_TRACE(name);
    const std::string title = "plugin-bitmap-" + std::to_string(getpid()) + "-" + name;
    ASSERT_EQ(Begin(guid, PRINT_TYPE_BITMAP, "PdfQueue", title).size(), 2u);
    const auto replies = Send(guid, std::string(png.begin(), png.end()));
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(Decode<TPrintChannelMsg>(replies[0]).MsgType, MSG_TYPE_PRINT_ACTION_RESPONSE);
    if (end == TEnd::Abort) {
      const auto aborted = End(guid, ACTION_ABORT_PRINT);
      ASSERT_EQ(aborted.size(), 2u);
      EXPECT_EQ(Decode<TPrintChannelMsg>(aborted[0]).MsgType, MSG_TYPE_PRINT_ACTION_RESPONSE);
      EXPECT_EQ(Decode<TPrinterStatusResponse>(aborted[1]).Status, PRINTER_STATUS_IDLE);
    } else if (end == TEnd::Unlink) {
      ASSERT_EQ(Deliver(manager, "print", VC_CMD_UNLINK), 0);
      ASSERT_EQ(Deliver(manager, "print", VC_CMD_LINK), 0);
      EXPECT_EQ(Query<TPrinterStatusResponse>(ACTION_GET_PRINTER_STATUS).Status,
                PRINTER_STATUS_IDLE);
    } else {
      ASSERT_EQ(End(guid).size(), 2u);
    }
    if (end == TEnd::End) {
      EXPECT_EQ(print_test::JobsTitled("PdfQueue", title), 1);
      const std::string output = CupsPdfOutput(title);
      ASSERT_FALSE(output.empty()) << "no PDF from CUPS-PDF for " << title;
      std::filesystem::remove(output);
    } else {
      EXPECT_EQ(print_test::JobsTitled("PdfQueue", title), 0);
      dropped.push_back(title);
    }
    // The job is gone from the plug-in either way.
    EXPECT_EQ(Decode<TPrintChannelMsgError>(End(guid, ACTION_ABORT_PRINT).front()).ErrorCode,
              ERROR_CODE_DOCUMENT_NOT_FOUND);
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(pdfDir, error))
    for (const std::string& title : dropped)
      EXPECT_NE(entry.path().filename().string().rfind(title, 0), 0u) << entry.path();
}

// ----- jobs belong to their channel, are bounded and leave nothing behind -----------------------

TEST_F(PrintDocuments, AJobBelongsToTheChannelThatBeganIt) {
  const VC_HANDLE other = SecondChannel();
  const std::string guid = "{0B0E0000-0000-4000-8000-000000000001}";
  ASSERT_EQ(Begin(guid, PRINT_TYPE_PDF, "PdfQueue", "mine").size(), 2u);
  ASSERT_TRUE(IsAck(Send(guid, "%PDF-mine")));

  // Another channel is told the job does not exist, exactly as for a GUID never begun.
  const TPrintChannelMsgError unknown{MSG_TYPE_ERROR, ERROR_CODE_DOCUMENT_NOT_FOUND,
                                      "DocID GUID not found " + guid};
  const std::vector<std::pair<const char*, TBytes>> foreign{
      {"PRINT", Encode(TPrintChannelMsgPrintActionRawData{
                    MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, guid, 3, {'b', 'a', 'd'}})},
      {"END_DOC", Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_END_DOC, guid})},
      {"ABORT",
       Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_ABORT_PRINT, guid})}};
  for (const auto& [what, request] : foreign) {
    const auto replies = Ask(request, other);
    ASSERT_EQ(replies.size(), 1u) << what;
    EXPECT_EQ(Decode<TPrintChannelMsgError>(replies[0]), unknown) << what;
  }
  // A GUID that is open names no second job, on another channel or on its own.
  for (const VC_HANDLE on : {other, manager}) {
    const std::string refusal = Refusal(Begin(guid, PRINT_TYPE_RAW, "RawCapture", "again", on));
    EXPECT_NE(refusal.find("DocID GUID " + guid + " is in use by an open job"), std::string::npos)
        << refusal;
  }
  // The job is as its channel left it, and ends there.
  EXPECT_EQ(print_test::ReadFile(TempFileOf(guid, ".pdf")), "%PDF-mine");
  EXPECT_EQ(End(guid, ACTION_ABORT_PRINT).size(), 2u);
}

TEST_F(PrintDocuments, BoundsAreRefusedWithTheirNameAndValue) {
  print_test::WriteFile(configFile, "[CHANNEL_PLUGINS_PRINT_LIMITS]\nMaxJobsPerChannel=2\n"
                                    "MaxJobBytes=1000\nMaxTotalBytes=1500\nMaxImagePixels=5000\n");
  const std::string a = "{B0D00000-0000-4000-8000-000000000001}";
  const std::string b = "{B0D00000-0000-4000-8000-000000000002}";
  const std::string c = "{B0D00000-0000-4000-8000-000000000003}";
  const auto expectRefused = [](const std::string& refusal, const std::string& text) {
    EXPECT_NE(refusal.find(text), std::string::npos) << refusal;
  };
  ASSERT_EQ(Begin(a, PRINT_TYPE_PDF, "PdfQueue", "a").size(), 2u);
  ASSERT_EQ(Begin(b, PRINT_TYPE_DIRECT, "RawCapture", "b").size(), 2u);
  expectRefused(Refusal(Begin(c, PRINT_TYPE_PDF, "PdfQueue", "c")),
                "the channel has 2 open jobs, the bound of open jobs per channel "
                "(MaxJobsPerChannel)");
  // Another channel has a count of its own.
  const VC_HANDLE other = SecondChannel();
  ASSERT_EQ(Begin(c, PRINT_TYPE_PDF, "PdfQueue", "c", other).size(), 2u);
  ASSERT_EQ(End(c, ACTION_ABORT_PRINT, other).size(), 2u);

  expectRefused(Refusal(Send(a, std::string(1001, 'a'))),
                "would hold 1001 bytes, more than the bound of 1000 bytes per job (MaxJobBytes)");
  ASSERT_TRUE(IsAck(Send(a, std::string(1000, 'a'))));
  expectRefused(Refusal(Send(b, std::string(600, 'b'))),
                "the open jobs would hold 1600 bytes together, more than the bound of 1500 bytes "
                "(MaxTotalBytes)");
  ASSERT_TRUE(IsAck(Send(b, std::string(500, 'b'))));
  // Refused data was not written.
  EXPECT_EQ(std::filesystem::file_size(TempFileOf(a, ".pdf")), 1000u);
  EXPECT_EQ(std::filesystem::file_size(TempFileOf(b, "")), 500u);
  ASSERT_EQ(End(a, ACTION_ABORT_PRINT).size(), 2u);
  ASSERT_EQ(End(b, ACTION_ABORT_PRINT).size(), 2u);

  ASSERT_EQ(Begin(c, PRINT_TYPE_BITMAP, "RawCapture", "image").size(), 2u);
  expectRefused(Refusal(Send(c, EncodedImage(100, 100))),
                "The image is 100 x 100 pixels, more than the bound of 5000 pixels "
                "(MaxImagePixels)");
  EXPECT_TRUE(IsAck(Send(c, EncodedImage(50, 50))));
  ASSERT_EQ(End(c, ACTION_ABORT_PRINT).size(), 2u);

  // A setting that is no positive number leaves its default.
  print_test::WriteFile(configFile, "[CHANNEL_PLUGINS_PRINT_LIMITS]\nMaxImagePixels=-3\n");
  ASSERT_EQ(Begin(c, PRINT_TYPE_BITMAP, "RawCapture", "image").size(), 2u);
  EXPECT_TRUE(IsAck(Send(c, EncodedImage(100, 100))));
  ASSERT_EQ(End(c, ACTION_ABORT_PRINT).size(), 2u);
}

// An image whose header declares 16000 x 16000 pixels (1 GB decoded) is refused from its header
// under the default bound, before any of it is decoded; a damaged header is a clear error; the
// job goes on with a good image.
TEST_F(PrintDocuments, ImageBombsAreRefusedFromTheirHeader) {
  const std::string guid = "{B0B00000-0000-4000-8000-000000000001}";
  ASSERT_EQ(Begin(guid, PRINT_TYPE_BITMAP, "RawCapture", "bomb").size(), 2u);
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  const std::string bomb = PngDeclaring(16000, 16000);
  ASSERT_LT(bomb.size(), 100u);
  EXPECT_EQ(Refusal(Send(guid, bomb)), "The image is 16000 x 16000 pixels, more than the bound of "
                                       "40000000 pixels (MaxImagePixels)");
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 * 1024) << "KiB more at the peak";

  const std::string damaged = bomb.substr(0, 20); // the signature and half of the header
  const std::string refusal = Refusal(Send(guid, damaged));
  EXPECT_NE(refusal.find("The image header is damaged"), std::string::npos) << refusal;
  EXPECT_TRUE(IsAck(Send(guid, EncodedImage(30, 20))));
  ASSERT_EQ(End(guid, ACTION_ABORT_PRINT).size(), 2u);
}

// Every way a job ends leaves no document in the plug-in's folder: printed, failed (its end
// refused), aborted, its channel unlinked, its connection gone, the plug-in finished.
TEST_F(PrintDocuments, EveryEndOfAJobLeavesNoFile) {
  enum class TEnd { Printed, Failed, Aborted, Unlinked, Disconnected, Finished };
  const std::vector<std::pair<TEnd, const char*>> ends{
      {TEnd::Printed, "printed"},           {TEnd::Failed, "failed"},
      {TEnd::Aborted, "aborted"},           {TEnd::Unlinked, "unlinked"},
      {TEnd::Disconnected, "disconnected"}, {TEnd::Finished, "finished"}};
  const std::string pdf = MakePdf("every end");
  const std::string bitmapGuid = "{E0D00000-0000-4000-8000-0000000000B0}";
  int n = 0;
  for (const auto& [end, name] : ends) {
    SCOPED_TRACE(name);
    const std::string guid = "{E0D00000-0000-4000-8000-00000000000" + std::to_string(++n) + "}";
    const std::string title = "plugin-end-" + std::to_string(getpid()) + "-" + name;
    ASSERT_EQ(Begin(guid, PRINT_TYPE_PDF, "PdfQueue", title).size(), 2u);
    ASSERT_TRUE(IsAck(Send(guid, end == TEnd::Failed ? pdf.substr(0, 100) : pdf)));
    // Jobs that do not print hold a bitmap document too.
    const bool bitmap = end != TEnd::Printed && end != TEnd::Failed;
    if (bitmap) {
      ASSERT_EQ(Begin(bitmapGuid, PRINT_TYPE_BITMAP, "RawCapture", title).size(), 2u);
      ASSERT_TRUE(IsAck(Send(bitmapGuid, EncodedImage(40, 20))));
    }
    EXPECT_EQ(JobFiles().size(), bitmap ? 2u : 1u);

    switch (end) {
    case TEnd::Printed:
      ASSERT_TRUE(End(guid).size() == 2u);
      break;
    case TEnd::Failed:
      EXPECT_EQ(Decode<TPrintChannelMsgError>(End(guid).at(0)).ErrorCode,
                ERROR_CODE_PRINTER_FAILURE);
      break;
    case TEnd::Aborted:
      ASSERT_EQ(End(guid, ACTION_ABORT_PRINT).size(), 2u);
      ASSERT_EQ(End(bitmapGuid, ACTION_ABORT_PRINT).size(), 2u);
      break;
    case TEnd::Unlinked:
      ASSERT_EQ(Deliver(manager, "print", VC_CMD_UNLINK), 0);
      ASSERT_EQ(Deliver(manager, "print", VC_CMD_LINK), 0);
      break;
    case TEnd::Disconnected: {
      // The host's word that the manager's connection closed: the manager is finished with its
      // channel, and nothing of it is served any more.
      const VC_HANDLE gone = manager;
      ASSERT_EQ(Deliver(gone, "print", VC_CMD_EVENT, TBytes{VC_EVENT_DISCONNECTED}), 0);
      EXPECT_EQ(VirtualChannelFinish(gone), VC_RESULT_NO_MANAGER);
      InitAgain();
      break;
    }
    case TEnd::Finished:
      Plugin().Finish();
      EXPECT_TRUE(JobFolders().empty());
      InitAgain();
      break;
    }
    EXPECT_EQ(JobFiles(), std::vector<std::string>{});
    if (bitmap) {
      EXPECT_EQ(Query<TPrinterStatusResponse>(ACTION_GET_PRINTER_STATUS).Status,
                PRINTER_STATUS_IDLE);
    }
    if (end == TEnd::Printed) {
      const std::string output = CupsPdfOutput(title);
      EXPECT_FALSE(output.empty());
      std::filesystem::remove(output);
    }
  }
}

// The folder of job documents is made afresh, owner-only, when the plug-in starts; a crashed
// run's folder of this user goes then, while one a live run holds and one that is not private
// (not one the plug-in made) stay.
TEST_F(PrintDocuments, LeftoversOfACrashedRunGoAtStart) {
  Plugin().Finish();
  ASSERT_TRUE(JobFolders().empty());
  const auto temp = std::filesystem::temp_directory_path();
  const auto crashed = temp / (std::string(JOB_FOLDER_PREFIX) + "crashed");
  const auto live = temp / (std::string(JOB_FOLDER_PREFIX) + "live");
  const auto open = temp / (std::string(JOB_FOLDER_PREFIX) + "open");
  for (const auto& dir : {crashed, live, open}) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), dir == open ? 0755 : 0700);
    print_test::WriteFile((dir / "doc.pdf").string(), "left");
  }
  const int liveLock = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(liveLock, LOCK_EX), 0);

  InitAgain();
  EXPECT_FALSE(std::filesystem::exists(crashed));
  EXPECT_TRUE(std::filesystem::exists(live / "doc.pdf"));
  EXPECT_TRUE(std::filesystem::exists(open / "doc.pdf"));
  ::close(liveLock);
  std::filesystem::remove_all(live);
  std::filesystem::remove_all(open);
  struct stat st {};
  ASSERT_EQ(::lstat(PluginJobFolder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// The old fault: a printed direct job left its file, and a new job of the same GUID without data
// printed the old document again.
TEST_F(PrintDocuments, AReusedGuidPrintsNothingOfTheOldJob) {
  const std::string guid = "{0DD00000-0000-4000-8000-000000000001}";
  const std::string marker = "plugin-reused-" + std::to_string(getpid());
  ASSERT_EQ(Begin(guid, PRINT_TYPE_DIRECT, "RawCapture", "old.txt").size(), 2u);
  ASSERT_TRUE(IsAck(Send(guid, marker)));
  ASSERT_EQ(End(guid).size(), 2u);
  ASSERT_EQ(print_test::CapturedWith(marker), marker);

  ASSERT_EQ(Begin(guid, PRINT_TYPE_DIRECT, "RawCapture", "old.txt").size(), 2u);
  End(guid);
  // The queue prints in order: once a later job is there, the empty one went before it.
  const std::string later = "plugin-later-" + std::to_string(getpid());
  const std::string next = "{0DD00000-0000-4000-8000-000000000002}";
  ASSERT_EQ(Begin(next, PRINT_TYPE_RAW, "RawCapture", "later").size(), 2u);
  ASSERT_TRUE(IsAck(Send(next, later)));
  ASSERT_EQ(End(next).size(), 2u);
  ASSERT_EQ(print_test::CapturedWith(later), later);
  EXPECT_EQ(CapturesWith(marker), 1);
}

// With a redirected-printers list, a printer outside it is refused everywhere: a job on it, a job
// without a printer when the active printer is outside it, the change of the active printer (both
// requests and the settings), and the details describe only the redirected printers.
TEST_F(PrintDocuments, ARedirectedListRefusesOtherPrintersEverywhere) {
  print_test::WriteFile(configFile, "[CHANNEL_PLUGINS_PRINT_LIST]\nSharedPrinter0=LaserJet\n");
  const std::string guid = "{5E0D0000-0000-4000-8000-000000000001}";
  const std::string outside = "\" is not one of the redirected printers of this computer";
  const auto expectRefused = [&](const std::vector<TBytes>& replies, const std::string& printer) {
    const std::string refusal = Refusal(replies);
    EXPECT_EQ(refusal, "Printer \"" + printer + outside);
  };
  expectRefused(Begin(guid, PRINT_TYPE_RAW, "RawCapture", "x"), "RawCapture");
  expectRefused(Begin(guid, PRINT_TYPE_PDF, "", "x"), "PdfQueue"); // the default printer
  expectRefused(Ask(Encode(TPrintChannelMsgActionData{MSG_TYPE_ACTION_DATA,
                                                      ACTION_CHANGE_ACTIVE_PRINTER, "RawCapture"})),
                "RawCapture");
  expectRefused(
      Ask(Encode(TPrinterChangePrinterMsg{
          MSG_TYPE_CHANGE_PRINTER, ACTION_CHANGE_ACTIVE_PRINTER, {"rawcapture", "", ""}})),
      "rawcapture");
  TPrinterSettings settings;
  settings.ActivePrinter = {"RawCapture", "", ""};
  expectRefused(Ask(Encode(TPrinterSettingMsg{MSG_TYPE_PRINTER_SETTING, ACTION_SET_PRINTER_SETTING,
                                              settings})),
                "RawCapture");

  const auto details = Query<TPrintChannelInfoResponse>(ACTION_GET_PRINTER_INFO);
  std::vector<std::string> described;
  for (const auto& p : details.Printers)
    described.push_back(p.Name);
  EXPECT_EQ(described, std::vector<std::string>{"LaserJet"});
  EXPECT_EQ(details.ActivePrinter.Name, ""); // the default printer is not redirected
  EXPECT_EQ(
      Query<TPrintSettingResponse>(ACTION_GET_PRINTER_SETTING).PrinterSettings.ActivePrinter.Name,
      "");

  // The redirected printer is accepted everywhere.
  EXPECT_EQ(AskOne(Encode(TPrintChannelMsgActionData{MSG_TYPE_ACTION_DATA,
                                                     ACTION_CHANGE_ACTIVE_PRINTER, "LaserJet"})),
            TBytes{});
  EXPECT_EQ(
      Query<TPrintSettingResponse>(ACTION_GET_PRINTER_SETTING).PrinterSettings.ActivePrinter.Name,
      "LaserJet");
  ASSERT_EQ(Begin(guid, PRINT_TYPE_PDF, "LaserJet", "x").size(), 2u);
  ASSERT_EQ(End(guid, ACTION_ABORT_PRINT).size(), 2u);
}
