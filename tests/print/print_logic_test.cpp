// The print plug-in's logic (dispatch, jobs, errors, the plug-in lock) against a back-end that
// records what it is asked to do, behind a channel library that records what is written. The
// real back-end has its own tests against the private CUPS (plugin_test.cpp,
// printer_helpers_test.cpp); here the printing system is the part outside the logic.
#include "print/cups/printer_helpers.h"
#include "print/messages.h"
#include "print/plugin_main.h"
#include "print/print_backend.h"
#include "print/print_core.h"
#include "print/print_jobs.h"
#include "print/printer_details.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace solvanta::print;
using namespace std::chrono_literals;

namespace {

// ----- the channel library: managers made on request, every write recorded --------------------

struct TWrites {
  std::mutex Lock;
  std::condition_variable Changed;
  std::map<VC_HANDLE, std::vector<TBytes>> Replies;
  VC_HANDLE NextManager = 700;
};
TWrites& Writes() {
  static TWrites writes;
  return writes;
}

std::int32_t SOLVANTA_STDCALL FakeInit(VC_HANDLE* manager, std::int32_t, TChannelInitEvent event,
                                       const solvanta_char16*, const solvanta_char16*) {
  {
    std::lock_guard lock(Writes().Lock);
    *manager = ++Writes().NextManager;
  }
  if (event != nullptr) event(*manager, 0, VC_EVENT_INITIALIZED, nullptr, 0);
  return 0;
}
std::int32_t SOLVANTA_STDCALL FakeOpen(VC_HANDLE, const solvanta_char16*, TChannelOpenEvent) {
  return 1;
}
std::int32_t SOLVANTA_STDCALL FakeClose(VC_HANDLE, std::int32_t) {
  return 0;
}
std::int32_t SOLVANTA_STDCALL FakeFinish(VC_HANDLE) {
  return 0;
}
std::int32_t SOLVANTA_STDCALL FakeWrite(VC_HANDLE manager, std::int32_t, const void* buffer,
                                        std::int32_t length) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  std::lock_guard lock(Writes().Lock);
  Writes().Replies[manager].emplace_back(p, p + length);
  Writes().Changed.notify_all();
  return 0;
}

// ----- the back-end: every call recorded, documents read when they are handed over -----------

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A gate a fake call can be held at: the test sees it arrive and lets it go.
struct TGate {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Closed = false;
  bool Arrived = false;
  void Pass() {
    std::unique_lock lock(Lock);
    Arrived = true;
    Changed.notify_all();
    // Bounded, so that a broken test ends instead of hanging.
    Changed.wait_for(lock, 60s, [&] { return !Closed; });
  }
  bool WaitArrived() {
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, 30s, [&] { return Arrived; });
  }
  void Open() {
    std::lock_guard lock(Lock);
    Closed = false;
    Changed.notify_all();
  }
};

// Two printers, the first the default; their papers and resolutions as a system would report them.
class TFakePrinterObject : public IPrinterObject {
public:
  TFakePrinterObject() { Refresh(); }
  const std::vector<TPlatformPrinterEntry>& Printers() override { return FList; }
  TPlatformPrinterEntry& Printer(int index) override {
    if (index < 0 || index >= Count()) throw std::runtime_error("Printer index out of range");
    return FList[static_cast<std::size_t>(index)];
  }
  void Refresh() override {
    FList = {{"Fake", "Fake", "", "", "fake", {{300, 300}, {600, 600}}, 1, 0, "idle"},
             {"\\\\srv\\Laser", "\\\\srv\\Laser", "", "", "laser", {}, -1, 0, "stopped"}};
    FActive = -1;
  }
  bool HasActivePrinter() override {
    if (FActive < 0) FActive = 0;
    return true;
  }
  TPlatformPrinterEntry& ActivePrinter() override { return Printer(ActiveIndex()); }
  int ActiveIndex() override {
    HasActivePrinter();
    return FActive;
  }
  void SetActivePrinter(int index) override {
    Printer(index);
    FActive = index;
  }
  bool Printing() const override { return false; }
  std::int32_t DefaultPaperCode(int index) override { return index <= 0 ? 9 : 1; }
  TPaperList PaperList(int index) override {
    if (index <= 0) return {{"A4", 9}, {"US Letter", 1}};
    return {};
  }

private:
  std::vector<TPlatformPrinterEntry> FList;
  int FActive = -1;
};

class TRecordingBackend;

class TFakeFilePrinter : public IFilePrinter {
public:
  explicit TFakeFilePrinter(TRecordingBackend& owner) : FOwner(owner) {}
  bool PrintXPSFile(const std::string& printer, const std::string& path, const std::string& title,
                    bool deleteFile) override {
    return Print("PrintXPSFile", printer, path, title, deleteFile);
  }
  bool PrintPDFFile(const std::string& printer, const std::string& path, const std::string& title,
                    bool deleteFile) override {
    return Print("PrintPDFFile", printer, path, title, deleteFile);
  }
  std::string LastError() override { return "the fake printer refused it"; }

private:
  bool Print(const char* method, const std::string& printer, const std::string& path,
             const std::string& title, bool deleteFile);
  TRecordingBackend& FOwner;
};

class TRecordingBackend : public IPrintBackend {
public:
  std::mutex Lock;
  std::vector<std::string> Calls;
  std::string Driver = "Fake Driver";
  bool RefuseRawJob = false;
  bool RefuseWrite = false;
  bool RefuseDocument = false;
  bool BitmapOpen = false;
  TGate DocumentGate;
  TFakeFilePrinter File{*this};
  TFakePrinterObject Printers;

  void Record(const std::string& call) {
    std::lock_guard lock(Lock);
    Calls.push_back(call);
  }
  std::vector<std::string> Recorded() {
    std::lock_guard lock(Lock);
    return Calls;
  }

  class TRawJob : public IRawPrintJob {
  public:
    explicit TRawJob(TRecordingBackend& owner) : FOwner(owner) {}
    bool Write(const void* bytes, std::size_t size) override {
      FOwner.Record("RawWrite " + std::string(static_cast<const char*>(bytes), size));
      return !FOwner.RefuseWrite;
    }
    bool End() override {
      FOwner.Record("RawEnd");
      return true;
    }
    void Abort() override { FOwner.Record("RawAbort"); }
    std::string Reason() override { return "the queue is paused"; }

  private:
    TRecordingBackend& FOwner;
  };

  class TPage : public IBitmapPage {
  public:
    explicit TPage(TRecordingBackend& owner) : FOwner(owner) {}
    void DrawImage(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels) override {
      FOwner.Record("DrawImage " + std::string(reinterpret_cast<const char*>(data), size) + " " +
                    std::to_string(maxPixels));
    }
    void End() override {
      FOwner.Record("PageEnd");
      FOwner.BitmapOpen = false;
    }
    void Abort() override {
      FOwner.Record("PageAbort");
      FOwner.BitmapOpen = false;
    }

  private:
    TRecordingBackend& FOwner;
  };

  IPrinterObject& PrinterObject() override { return Printers; }
  int CancelLeftoverJobs(const std::string&) override { return 0; }
  std::string DriverOf(const std::string& printer) override {
    return printer == "Fake" ? Driver : "Laser Driver";
  }
  // As a spooler answers: a printer by its title or the system's own name, letters in any case.
  bool RawPrinterExists(const std::string& name) override {
    Record("RawPrinterExists " + name);
    if (name.empty()) return false;
    for (const auto& printer : Printers.Printers())
      if (SameTextAscii(printer.Title, name) || SameTextAscii(printer.Queue, name)) return true;
    throw std::runtime_error(kPrinterCouldNotOpen);
  }
  std::unique_ptr<IRawPrintJob> BeginRawJob(const std::string& printer,
                                            const std::string& title) override {
    Record("BeginRawJob " + printer + " " + title);
    if (RefuseRawJob) return nullptr;
    return std::make_unique<TRawJob>(*this);
  }
  std::size_t StreamingRawJobs() override { return 0; }
  bool PrintRawFile(const std::string& file, const std::string& printer, const std::string& title,
                    std::string& reason) override {
    Record("PrintRawFile " + printer + " " + title + " " + ReadFile(file));
    reason = "the queue is paused";
    return !RefuseDocument;
  }
  IFilePrinter& FilePrinter() override { return File; }
  std::unique_ptr<IBitmapPage> BeginBitmapPage(const std::string& title,
                                               const std::string&) override {
    Record("BeginBitmapPage " + title);
    BitmapOpen = true;
    return std::make_unique<TPage>(*this);
  }
  bool BitmapPrinting() override { return BitmapOpen; }
  void AbortBitmapPage() override { BitmapOpen = false; }
  bool ShowPrintDialog(VC_HANDLE, std::int32_t) override {
    Record("ShowPrintDialog");
    return false;
  }
  void CancelPrintDialog() override {}
};

bool TFakeFilePrinter::Print(const char* method, const std::string& printer,
                             const std::string& path, const std::string& title, bool deleteFile) {
  FOwner.Record(std::string(method) + " " + printer + " " + title + " " + ReadFile(path));
  FOwner.DocumentGate.Pass();
  if (FOwner.RefuseDocument) return false;
  if (deleteFile) std::filesystem::remove(path);
  return true;
}

// ----- requests and replies ---------------------------------------------------------------------

std::string Guid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "{00000000-0000-0000-0000-%012d}", n);
  return text;
}

TBytes BeginDoc(const std::string& guid, std::int32_t type, const std::string& title,
                const std::string& printer = "Fake") {
  return Encode(TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA, ACTION_BEGIN_DOC, guid,
                                                type, printer, title});
}
TBytes Print(const std::string& guid, const std::string& data) {
  return Encode(TPrintChannelMsgPrintActionRawData{MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, guid,
                                                   static_cast<std::int32_t>(data.size()),
                                                   TBytes(data.begin(), data.end())});
}
TBytes EndDoc(const std::string& guid) {
  return Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_END_DOC, guid});
}
TBytes AbortDoc(const std::string& guid) {
  return Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_ABORT_PRINT, guid});
}
TBytes StatusRequest() {
  return Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_GET_PRINTER_STATUS});
}

TBytes Ack(const TBytes& request) {
  return BuildPrintActionAck(request.data(), request.size());
}
TBytes Status(std::int32_t status) {
  return Encode(TPrinterStatusResponse{RESPONSE_TYPE_PRINTER_STATUS, status});
}
TBytes Error(std::int32_t code, const std::string& text) {
  return Encode(TPrintChannelMsgError{MSG_TYPE_ERROR, code, text});
}

class PrintLogic : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    TPluginChannelApi api;
    api.VirtualChannelInit = FakeInit;
    api.VirtualChannelFinish = FakeFinish;
    api.VirtualChannelOpen = FakeOpen;
    api.VirtualChannelClose = FakeClose;
    api.VirtualChannelWrite = FakeWrite;
    BindChannelApi(api);
    // Two browser connections, each with its manager and its channel "print".
    OpenSupportedChannels();
    OpenSupportedChannels();
  }
  static void TearDownTestSuite() { CloseSupportedChannels(); }

  void SetUp() override {
    const auto managers = ChannelManagerList();
    ASSERT_GE(managers.size(), 2u);
    A = managers[0];
    B = managers[1];
    auto backend = std::make_unique<TRecordingBackend>();
    Backend = backend.get();
    StartPrintState(std::move(backend));
    std::lock_guard lock(Writes().Lock);
    Writes().Replies.clear();
  }
  void TearDown() override {
    // A test that ended its state itself has freed its back-end with it.
    if (CurrentPrintState() != nullptr) Backend->DocumentGate.Open();
    PrinterAbortAll();
  }

  // Sends the request as the channel library delivers it and gives the replies it caused.
  std::vector<TBytes> Send(VC_HANDLE manager, const TBytes& request) {
    const std::size_t before = Replies(manager).size();
    ProcessChannelData(manager, 1, request.data(), static_cast<std::int32_t>(request.size()));
    auto all = Replies(manager);
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  std::vector<TBytes> Replies(VC_HANDLE manager) {
    std::lock_guard lock(Writes().Lock);
    return Writes().Replies[manager];
  }
  // Job documents of this run that are still on disk.
  static std::vector<std::string> JobFiles() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(JobFolderPath()))
      // Notes of raw jobs are no documents, nor is the lock file that holds the folder on Windows.
      if (entry.path().extension() != ".spooling" && entry.path().filename() != ".lock")
        files.push_back(entry.path().string());
    return files;
  }
  static std::string JobFolderPath();

  VC_HANDLE A = 0;
  VC_HANDLE B = 0;
  TRecordingBackend* Backend = nullptr;
};

} // namespace

#include "print/job_folder.h"
std::string PrintLogic::JobFolderPath() {
  return JobFolder();
}

// Each print type is a job of its own kind: what reaches the back-end, and the replies the sender
// gets, for one document of each.
TEST_F(PrintLogic, EachPrintTypeReachesTheBackEndAsItsOwnJob) {
  struct TCase {
    const char* Name;
    std::int32_t Type;
    std::string Title;
    std::string Driver;
    std::string Data;
    std::vector<std::string> Calls;
  };
  const std::vector<TCase> cases{
      {"raw",
       PRINT_TYPE_RAW,
       "label",
       "Fake Driver",
       "^XA^XZ",
       {"RawPrinterExists Fake", "BeginRawJob Fake label", "RawWrite ^XA^XZ", "RawEnd"}},
      {"bitmap",
       PRINT_TYPE_BITMAP,
       "photo",
       "Fake Driver",
       "PNGBYTES",
       {"RawPrinterExists Fake", "BeginBitmapPage photo", "DrawImage PNGBYTES 40000000",
        "PageEnd"}},
      {"xps",
       PRINT_TYPE_XPS,
       "invoice",
       "Fake Driver",
       "PK-xps",
       {"RawPrinterExists Fake", "PrintXPSFile Fake invoice PK-xps"}},
      {"pdf",
       PRINT_TYPE_PDF,
       "letter",
       "Fake Driver",
       "%PDF-1.4 x",
       {"RawPrinterExists Fake", "PrintPDFFile Fake letter %PDF-1.4 x"}},
      {"direct pdf to a pdf printer",
       PRINT_TYPE_DIRECT,
       "report.pdf",
       "Generic CUPS-PDF Printer (w/ options)",
       "%PDF-1.7 y",
       {"RawPrinterExists Fake", "PrintPDFFile Fake report.pdf %PDF-1.7 y"}},
      {"direct pdf to another printer",
       PRINT_TYPE_DIRECT,
       "report.pdf",
       "Fake Driver",
       "%PDF-1.7 y",
       {"RawPrinterExists Fake", "PrintRawFile Fake report.pdf %PDF-1.7 y"}},
      {"direct text to a pdf printer",
       PRINT_TYPE_DIRECT,
       "notes.txt",
       "Generic CUPS-PDF Printer (w/ options)",
       "plain text",
       {"RawPrinterExists Fake", "PrintRawFile Fake notes.txt plain text"}},
  };
  int n = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Backend->Calls.clear();
    Backend->Driver = c.Driver;
    const std::string guid = Guid(n++);
    const TBytes begin = BeginDoc(guid, c.Type, c.Title);
    EXPECT_EQ(Send(A, begin), (std::vector<TBytes>{Ack(begin), Status(PRINTER_STATUS_PRINTING)}));
    const TBytes print = Print(guid, c.Data);
    EXPECT_EQ(Send(A, print), std::vector<TBytes>{Ack(print)});
    const TBytes end = EndDoc(guid);
    EXPECT_EQ(Send(A, end), (std::vector<TBytes>{Ack(end), Status(PRINTER_STATUS_IDLE)}));
    EXPECT_EQ(Backend->Recorded(), c.Calls);
    // Printed: nothing of it is left, and its GUID is free.
    EXPECT_TRUE(JobFiles().empty());
    EXPECT_EQ(Send(A, AbortDoc(guid)), std::vector<TBytes>{Error(ERROR_CODE_DOCUMENT_NOT_FOUND,
                                                                 "DocID GUID not found " + guid)});
  }
}

// A printer this computer does not have is refused by BEGIN_DOC for every print type, so that
// the sender learns it before sending any data: nothing is begun at the back-end, no document
// file is made, and the GUID stays free. A raw job's reply keeps the text its senders know first.
// Names this computer has, in any letter case and in the "printer on server" form, are taken.
TEST_F(PrintLogic, AnUnknownPrinterIsRefusedWhenTheJobBegins) {
  const std::string unknown = "No printer of this computer is named \"NoSuchPrinter\"; the "
                              "printers list gives the names of those it has";
  const std::vector<std::pair<std::int32_t, std::string>> refusals{
      {PRINT_TYPE_RAW, "The Printer could not opened. " + unknown},
      {PRINT_TYPE_BITMAP, unknown},
      {PRINT_TYPE_XPS, unknown},
      {PRINT_TYPE_PDF, unknown},
      {PRINT_TYPE_DIRECT, unknown}};
  int n = 50;
  for (const auto& [type, text] : refusals) {
    SCOPED_TRACE(type);
    Backend->Calls.clear();
    const std::string guid = Guid(n++);
    EXPECT_EQ(Send(A, BeginDoc(guid, type, "doc.txt", "NoSuchPrinter")),
              std::vector<TBytes>{Error(ERROR_CODE_EXCEPTION, text)});
    EXPECT_EQ(Backend->Recorded(), std::vector<std::string>{"RawPrinterExists NoSuchPrinter"});
    EXPECT_TRUE(JobFiles().empty());
    EXPECT_EQ(Send(A, Print(guid, "data")),
              std::vector<TBytes>{Error(ERROR_CODE_DOCUMENT_NOT_FOUND,
                                        "DocID GUID not found " + guid)});
    // The same GUID begins on a printer that exists.
    const TBytes begin = BeginDoc(guid, type, "doc.txt", "fake");
    EXPECT_EQ(Send(A, begin), (std::vector<TBytes>{Ack(begin), Status(PRINTER_STATUS_PRINTING)}));
    EXPECT_EQ(Send(A, AbortDoc(guid)).size(), 2u);
  }
  for (const char* name : {"Laser on srv", "\\\\SRV\\laser", "laser"}) {
    SCOPED_TRACE(name);
    const std::string guid = Guid(n++);
    const TBytes begin = BeginDoc(guid, PRINT_TYPE_PDF, "doc", name);
    EXPECT_EQ(Send(A, begin), (std::vector<TBytes>{Ack(begin), Status(PRINTER_STATUS_PRINTING)}));
    EXPECT_EQ(Send(A, AbortDoc(guid)).size(), 2u);
  }
}

// A failure travels as a value to its own reply, with the texts the senders know; the next
// request of the channel is answered as if nothing had happened.
TEST_F(PrintLogic, FailuresAreAnsweredWithTheirCodeAndTextAndNoMore) {
  struct TCase {
    const char* Name;
    std::int32_t Type;
    std::function<void(TRecordingBackend&)> Arrange;
    int FailingStep; // 0 BEGIN_DOC, 1 PRINT, 2 END_DOC
    TBytes Reply;
  };
  const std::vector<TCase> cases{
      {"raw job refused", PRINT_TYPE_RAW, [](TRecordingBackend& b) { b.RefuseRawJob = true; }, 0,
       Error(ERROR_CODE_PRINTER_FAILURE, "OpenPrinter - Invalid rawPrinter handle")},
      {"raw data refused", PRINT_TYPE_RAW, [](TRecordingBackend& b) { b.RefuseWrite = true; }, 1,
       Error(ERROR_CODE_PRINTER_FAILURE,
             "WritePrinter - printer Fake did not take the data: the queue is paused")},
      {"pdf refused", PRINT_TYPE_PDF, [](TRecordingBackend& b) { b.RefuseDocument = true; }, 2,
       Error(ERROR_CODE_PRINTER_FAILURE,
             "PrinterEndDoc - PRINT_TYPE_PDF: the fake printer refused it")},
      {"xps refused", PRINT_TYPE_XPS, [](TRecordingBackend& b) { b.RefuseDocument = true; }, 2,
       Error(ERROR_CODE_PRINTER_FAILURE,
             "PrinterEndDoc - PRINT_TYPE_XPS: the fake printer refused it")},
      {"direct refused", PRINT_TYPE_DIRECT, [](TRecordingBackend& b) { b.RefuseDocument = true; },
       2, Error(ERROR_CODE_PRINTER_FAILURE, "PrinterEndDoc - RawFilePrinter result False")},
      {"unknown print type", 6, [](TRecordingBackend&) {}, 0, Error(0, "")},
  };
  int n = 100;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto fresh = std::make_unique<TRecordingBackend>();
    Backend = fresh.get();
    c.Arrange(*Backend);
    StartPrintState(std::move(fresh));
    const std::string guid = Guid(n++);
    const std::vector<TBytes> steps{BeginDoc(guid, c.Type, "doc.txt"), Print(guid, "data"),
                                    EndDoc(guid)};
    for (int step = 0; step <= c.FailingStep; ++step) {
      const auto replies = Send(A, steps[static_cast<std::size_t>(step)]);
      if (step == c.FailingStep) {
        EXPECT_EQ(replies, std::vector<TBytes>{c.Reply});
      }
    }
    EXPECT_EQ(Send(A, StatusRequest()), std::vector<TBytes>{Status(PRINTER_STATUS_IDLE)});
    // A failed END_DOC ends the job all the same, with its document.
    if (c.FailingStep == 2) {
      EXPECT_TRUE(JobFiles().empty());
      EXPECT_EQ(Send(A, AbortDoc(guid)),
                std::vector<TBytes>{
                    Error(ERROR_CODE_DOCUMENT_NOT_FOUND, "DocID GUID not found " + guid)});
    }
    PrinterAbortAll();
  }
}

// While one connection's END_DOC prints a whole document (held in the back-end here, as a long
// XPS rendering or a big PDF spooling would hold it), the other connection begins, feeds, ends
// and asks about its own jobs and is answered; the job that prints takes no other request, and is
// answered once its document is through.
TEST_F(PrintLogic, ASlowEndDocOfOneConnectionDoesNotHoldUpAnother) {
  const std::string slow = Guid(201);
  ASSERT_EQ(Send(A, BeginDoc(slow, PRINT_TYPE_PDF, "big")).size(), 2u);
  ASSERT_EQ(Send(A, Print(slow, "%PDF-1.4 big")).size(), 1u);
  Backend->DocumentGate.Closed = true;
  const TBytes end = EndDoc(slow);
  auto ending = std::async(std::launch::async, [&] { return Send(A, end); });
  ASSERT_TRUE(Backend->DocumentGate.WaitArrived());

  // The other connection, on a thread of its own as its connector delivers it.
  auto other = std::async(std::launch::async, [&] {
    const std::string guid = Guid(202);
    std::vector<TBytes> replies;
    for (const TBytes& request : {BeginDoc(guid, PRINT_TYPE_RAW, "quick"), Print(guid, "abc"),
                                  EndDoc(guid), StatusRequest()})
      for (TBytes& reply : Send(B, request))
        replies.push_back(std::move(reply));
    return replies;
  });
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready)
      << "the other connection waited for the END_DOC";
  const auto otherReplies = other.get();
  ASSERT_EQ(otherReplies.size(), 6u);
  EXPECT_EQ(otherReplies[5], Status(PRINTER_STATUS_IDLE));
  EXPECT_EQ(ending.wait_for(0s), std::future_status::timeout);

  // The job being printed takes no more data, and no second job gets its GUID.
  EXPECT_EQ(Send(A, Print(slow, "more")),
            std::vector<TBytes>{Error(ERROR_CODE_EXCEPTION, "DocID GUID " + slow +
                                                                " is being printed; it takes no "
                                                                "more requests")});
  const auto again = Send(B, BeginDoc(slow, PRINT_TYPE_PDF, "again"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(Decode<TPrintChannelMsgError>(again[0]).ErrorCode, ERROR_CODE_EXCEPTION);

  Backend->DocumentGate.Open();
  ASSERT_EQ(ending.wait_for(30s), std::future_status::ready);
  ending.get();
  // The connection's replies meanwhile went before; its END_DOC is answered last.
  const auto all = Replies(A);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(std::vector<TBytes>(all.end() - 2, all.end()),
            (std::vector<TBytes>{Ack(end), Status(PRINTER_STATUS_IDLE)}));
  EXPECT_TRUE(JobFiles().empty());
}

// A channel that goes while its document prints: the job leaves the table at once (the channel
// library's unlinking is not held up), and its document is deleted once the printing returns,
// also when the printing failed.
TEST_F(PrintLogic, AChannelUnlinkedWhileItsDocumentPrintsLeavesNothing) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "printing fails" : "printing succeeds");
    const std::string guid = Guid(refused ? 302 : 301);
    Backend->RefuseDocument = refused;
    Backend->DocumentGate.Arrived = false;
    Backend->DocumentGate.Closed = true;
    ASSERT_EQ(Send(A, BeginDoc(guid, PRINT_TYPE_XPS, "x")).size(), 2u);
    ASSERT_EQ(Send(A, Print(guid, "PK")).size(), 1u);
    auto ending = std::async(std::launch::async, [&] { return Send(A, EndDoc(guid)); });
    ASSERT_TRUE(Backend->DocumentGate.WaitArrived());
    auto unlinked = std::async(std::launch::async, [&] { ChannelUnlinkedEvent(A, 1); });
    ASSERT_EQ(unlinked.wait_for(30s), std::future_status::ready);
    // Its GUID is free at once.
    const auto again = Send(B, BeginDoc(guid, PRINT_TYPE_RAW, "y"));
    EXPECT_EQ(again.size(), 2u);
    Backend->DocumentGate.Open();
    ASSERT_EQ(ending.wait_for(30s), std::future_status::ready);
    ending.get();
    EXPECT_TRUE(JobFiles().empty());
    EXPECT_EQ(Send(B, AbortDoc(guid)).size(), 2u);
  }
}

// The queries are answered from the back-end's printer object: its printers, their drivers (looked
// up by name), resolutions and papers with their Windows codes.
TEST_F(PrintLogic, QueriesDescribeTheBackEndsPrinters) {
  const auto info =
      Send(A, Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_GET_PRINTER_INFO}));
  ASSERT_EQ(info.size(), 1u);
  const auto details = Decode<TPrintChannelInfoResponse>(info[0]);
  EXPECT_EQ(details.ActivePrinter.Name, "Fake");
  EXPECT_EQ(details.ActivePrinter.Driver, "Fake Driver");
  EXPECT_EQ(details.ActivePrinter.DPI, (TDPI{600, 600}));
  EXPECT_EQ(details.ActivePrinter.PageSize, (TPageSize{"A4", 9}));
  EXPECT_EQ(details.ActivePrinter.PageSizes, (std::vector<TPageSize>{{"A4", 9}, {"US Letter", 1}}));
  ASSERT_EQ(details.Printers.size(), 2u);
  EXPECT_EQ(details.Printers[1].Name, "\\\\srv\\Laser");
  EXPECT_EQ(details.Printers[1].Driver, "Laser Driver");
  EXPECT_FALSE(details.Printers[1].IsDefault);
  EXPECT_TRUE(details.Printers[1].PageSizes.empty());

  // A paper chosen in this process is the one reported from then on.
  TPrinterSettings settings;
  settings.ActivePrinter.Name = "Fake";
  settings.Copies = 2;
  settings.PageSize = 1;
  settings.DPI_X = settings.DPI_Y = 300;
  EXPECT_TRUE(Send(A, Encode(TPrinterSettingMsg{MSG_TYPE_PRINTER_SETTING,
                                                ACTION_SET_PRINTER_SETTING, settings}))[0]
                  .empty());
  const auto reply =
      Send(A, Encode(TPrintChannelMsgAction{MSG_TYPE_ACTION, ACTION_GET_PRINTER_SETTING}));
  ASSERT_EQ(reply.size(), 1u);
  const auto now = Decode<TPrintSettingResponse>(reply[0]).PrinterSettings;
  EXPECT_EQ(now.PageSize, 1);
  EXPECT_EQ(now.Copies, 2);
  EXPECT_EQ(now.DPI_X, 300);
}
