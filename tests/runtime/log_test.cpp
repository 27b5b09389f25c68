/*
 * Checks the texts that the logging calls and scopes produce, inside the test process and without
 * log files. A LogCapture turns logging on while it lives and collects the entries of the main log
 * and of the error log, which receives only warnings and worse. TSample supplies nested object
 * scopes and exceptions, TWorker a scope on a second thread. Scopes write on entry and on exit, so
 * a scope has to end before its texts are read.
 */
#include "runtime/classes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "support/capture_sink.h"

#include <gtest/gtest.h>

#include <regex>

using namespace tolvik;
using testing_support::LogCapture;

namespace {

struct TSample {
  // Calls itself until depth is 1 and throws only there, so Method(3, true, ...) has three scopes
  // open when the exception starts.
  void Method(int depth, bool raise, const char* text) {
    auto scope = LogScope(this, "Method");
    if (depth > 1) {
      Method(depth - 1, raise, text);
    } else if (raise) {
      throw Exception(text);
    }
  }
};

} // namespace

TEST(Format, HexIsUpperCaseAndPadded) {
  struct Case {
    std::string got, want;
  };
  // Precision pads with zeros: 0x1a with %.8x gives 0000001A. The 600 character string checks that
  // a long result is not cut.
  const Case cases[] = {
      {Format("%x", 0xabcdefu), "ABCDEF"},
      {Format("$%.8x", 0x1au), "$0000001A"},
      {Format("%.4x|%d|%u|%s", 0xbeefu, -3, 7u, "s"), "BEEF|-3|7|s"},
      {Format("100%% %x", 255u), "100% FF"},
      {Format("%.5d", 42), "00042"},
      {Format("%s", std::string(600, 'a').c_str()), std::string(600, 'a')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want);
}

TEST(Log, NothingIsWrittenWhileLoggingIsOff) {
  auto capture = std::make_unique<LogCapture>();
  // Both are taken out before the reset, so that they can still be read when the capture is gone.
  auto main = capture->Main;
  auto error = capture->Error;
  capture.reset(); // sinks installed, logging switched off again

  // Compared with its value at the start, not with zero, so the test does not depend on what ran
  // before.
  int depth = ScopeDepth();
  {
    auto scope = LogNamedScope("Module", "Method", rsTime | rsMemory | rsHandles);
    EXPECT_EQ(ScopeDepth(), depth); // an unlogged scope changes nothing
    LogMessage("m");
    LogError("e");
    LogWarning("w");
    LogFatal("f");
    LogDebug("d");
    LogMessageFmt("%d", 1);
    LogMemory("t", "abc", 3);
    try {
      throw Exception("x");
    } catch (...) {
      LogException("title");
    }
  }
  EXPECT_EQ(ScopeDepth(), depth);
  EXPECT_TRUE(main->Entries().empty());
  EXPECT_TRUE(error->Entries().empty());
}

TEST(Log, ErrorInstanceGetsOnlyProblems) {
  LogCapture log;
  LogMessage("message");
  LogDebug("debug");
  LogWarning("warning");
  LogError("error");
  LogFatal("fatal");
  try {
    throw Exception("boom");
  } catch (...) {
    LogException("Title");
  }
  // The debug entry appears here but not in the error log. An exception is written as title, class
  // name and message.
  EXPECT_EQ(log.Main->Texts(),
            (std::vector<std::string>{"message", "debug", "warning", "error", "[Fatal] fatal",
                                      "[Exception] Title Exception: boom"}));
  EXPECT_EQ(log.Error->Texts(), (std::vector<std::string>{"warning", "error", "[Fatal] fatal",
                                                          "[Exception] Title Exception: boom"}));
}

TEST(Log, ExceptionThroughNestedScopesIsReportedOnceByTheInnermost) {
  LogCapture log;
  TSample sample;
  EXPECT_THROW(sample.Method(3, true, "failure"), Exception);
  auto errors = log.Error->Texts();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(".Method: Exception: failure"), std::string::npos) << errors[0];
  // Three levels give three pairs: the leave entries are written even when an exception unwinds
  // the scopes, yet only one error is reported.
  EXPECT_EQ(log.Main->Count("[Enter] "), 3);
  EXPECT_EQ(log.Main->Count("[Leave] "), 3);

  // A second, separate exception is reported again.
  EXPECT_THROW(sample.Method(1, true, "again"), Exception);
  EXPECT_EQ(log.Error->Count("Exception: again"), 1);
}

TEST(Log, SocketErrorsAreNotReportedByScopes) {
  LogCapture log;
  TSample sample;
  // The exception is of the ordinary class; the name at the start of its message is what sets it
  // apart.
  EXPECT_THROW(sample.Method(2, true, "EIdSocketError: connection reset"), Exception);
  EXPECT_TRUE(log.Error->Entries().empty());
}

TEST(Log, ScopeFiguresFollowTheRequestedResources) {
  LogCapture log;
  { auto scope = LogNamedScope("Unit", "Work", rsTime | rsHandles); }
  auto texts = log.Main->Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(std::regex_match(texts[0], std::regex(R"(\[Enter\] Unit\.Work HANDLES: \d+)")))
      << texts[0];
  // Elapsed time and DIFF appear on leaving only. DIFF may be negative, as a scope can end with
  // fewer handles than it began with.
  EXPECT_TRUE(std::regex_match(
      texts[1], std::regex(R"(\[Leave\] Unit\.Work Elapsed: \d+\.\d\d HANDLES: \d+ DIFF: -?\d+)")))
      << texts[1];

  // Without this the two new entries would follow the old ones, and indexes 0 and 1 would show the
  // first scope.
  log.Main->Clear();
  { auto scope = LogNamedScope("Unit", "Mem", rsMemory | rsGdi); }
  texts = log.Main->Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      texts[1], std::regex(R"(\[Leave\] Unit\.Mem MEM: \d+ DIFF: -?\d+ GDI: 0 DIFF: 0)")))
      << texts[1];
}

TEST(Log, ObjectScopeNamesAddressAndClass) {
  LogCapture log;
  TSample sample;
  sample.Method(1, false, "");
  auto texts = log.Main->Texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_TRUE(std::regex_match(texts[0], std::regex(R"(\[Enter\] \$[0-9A-F]{4,} TSample\.Method)")))
      << texts[0];
}

namespace {
class TWorker : public TMyThread {
public:
  std::vector<std::string> Seen;

protected:
  void Execute() override {
    auto scope = LogThreadScope(this);
    LogMessage("inside");
    // Destroyed before the thread's scope, being declared after it, so both Unit.Step entries come
    // before the thread's closing ones.
    auto inner = LogNamedScope("Unit", "Step");
  }
};
} // namespace

TEST(Log, ThreadScopeDecoratesTextsOnItsThreadOnly) {
  LogCapture log;
  TWorker worker;
  worker.Start();
  // Waiting here puts the worker's entries before "outside" and so fixes the order compared below.
  worker.WaitFor();
  LogMessage("outside");
  auto texts = log.Main->Texts();
  std::regex decorated(R"((\[(Enter|Leave)\] )?\[[0-9A-F]{4,}\] .*)");
  // "] Unit.Step" stands twice, for enter and leave; the bracket before it closes the thread's
  // decoration, as in "[Enter] [1A2B] Unit.Step".
  std::vector<std::string> want = {
      "Thread TWorker started.", "[Thread enter] TWorker", "inside", "] Unit.Step", "] Unit.Step",
      "Thread TWorker stopped.", "[Thread leave] TWorker"};
  ASSERT_EQ(texts.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NE(texts[i].find(want[i]), std::string::npos) << texts[i];
  }
  // Entries 1 and 6, the thread's enter and leave markers, are not held to the decorated form.
  for (const auto& i : {0, 2, 3, 4, 5}) {
    EXPECT_TRUE(std::regex_match(texts[static_cast<size_t>(i)], decorated)) << texts[i];
  }
  EXPECT_EQ(texts.back(), "outside");
}

TEST(Log, MemoryDumpShowsBytes) {
  LogCapture log;
  const unsigned char bytes[] = {0x0A, 0x01, 0x37, 0xFF};
  LogMemory("Data:", bytes, sizeof bytes);
  LogMemory("Empty:", bytes, 0);
  auto texts = log.Main->Texts();
  // Two calls but one entry: a dump of zero bytes writes nothing.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "[Memory] Data: (4 bytes)\n00000000  0A 01 37 FF");
}
