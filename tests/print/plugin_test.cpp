// The print plug-in as the Agent hosts it: the module Solvanta.Channels.Print.so loaded by file,
// bound by its own loader to the real channel library, with this test as the host's tunnel.
// Requests reach the plug-in's channel "print" as data packets through the library's read
// procedure; everything the plug-in's managers write comes back through the tunnel and is
// recorded here. Printers are those of the private CUPS.
#include "channels/common.h"
#include "platform/module.h"
#include "print/messages.h"
#include "print/plugin_main.h"
#include "print/print_core.h"
#include "print/print_jobs.h"
#include "print_test_support.h"
#include "solvanta/plugin.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

using namespace solvanta::print;

namespace {

const std::string kGuid = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";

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

TEST_F(PrintPlugin, DirectJobGoesRawAndLeavesItsFile) {
  const std::string marker = "plugin-direct-" + std::to_string(getpid());
  auto replies = Ask(Encode(TPrintChannelMsgPrintActionData{
      MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC, kGuid, PRINT_TYPE_DIRECT, "RawCapture",
      "C:\\reports\\q3.report.txt"}));
  ASSERT_EQ(replies.size(), 2u);
  // The file is named by the GUID with the title's extension, and made by the first data.
  const std::string file =
      (std::filesystem::temp_directory_path() / (kGuid.substr(1, 36) + ".txt")).string();
  EXPECT_FALSE(std::filesystem::exists(file));
  TBytes data(marker.begin(), marker.end());
  Ask(Encode(TPrintChannelMsgPrintActionRawData{MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, kGuid,
                                                static_cast<std::int32_t>(data.size()), data}));
  EXPECT_EQ(print_test::ReadFile(file), marker);
  replies = Ask(Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_END_DOC, kGuid}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(Decode<TPrintChannelMsg>(replies[0]).MsgType, MSG_TYPE_PRINT_ACTION_RESPONSE);
  EXPECT_EQ(print_test::CapturedWith(marker), marker);
  EXPECT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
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
  for (char c : title) utf16Title += std::string(1, '\0') + c;
  EXPECT_EQ(print_test::CapturedWith(utf16Title).rfind("%PDF", 0), 0u);
}

TEST(PrintJobs, ImagesFitThePage) {
  EXPECT_EQ(FitToPage(1000, 2000, 4800, 6600), (std::pair{3300, 6600}));
  EXPECT_EQ(FitToPage(2000, 1000, 4800, 6600), (std::pair{4800, 2400}));
  EXPECT_EQ(FitToPage(3, 2, 5, 100), (std::pair{5, 3})); // 3.333 rounds down
  EXPECT_EQ(FitToPage(4, 2, 5, 100), (std::pair{5, 2})); // 2.5 rounds to even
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

TEST_F(PrintPlugin, PrintDialogIsAnsweredWhenItCloses) {
  bool shown = false;
  QTimer poll;
  int rounds = 0;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (QWidget* dialog = QApplication::activeModalWidget()) {
      shown = dialog->inherits("QPrintDialog");
      poll.stop();
      dialog->close();
    } else if (++rounds > 500) {
      poll.stop();
    }
  });
  poll.start(10);
  EXPECT_EQ(AskOne(Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_SETUP_PRINTER})),
            TBytes{});
  EXPECT_TRUE(shown);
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
