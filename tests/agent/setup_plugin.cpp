// A plug-in with a setup dialog for the Agent program's tests, built in variants (see
// CMakeLists.txt). Setup notes "<name> Setup" in the file named by $SOLVANTA_TEST_PLUGIN_LOG and
// answers as a plug-in whose dialog was already open when $SOLVANTA_TEST_SETUP_OPEN is "1" (false),
// else as one whose dialog was shown and closed (true). Each load and unload of the module is
// noted as "<name> Loaded" / "<name> Unloaded" in the file named by $SOLVANTA_TEST_PLUGIN_LOADS.
// The main variant takes the host's job report procedure and, when $SOLVANTA_TEST_JOB_REPORTS is
// "1", reports a few jobs from a thread of its own at every Init, as a printing plug-in would.
#include "solvanta/plugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifndef PLUGIN_NAME
#define PLUGIN_NAME "setup"
#endif
#ifdef PLUGIN_BETA_GAMMA // a list with ";" cannot pass through the build's definitions
#define PLUGIN_CHANNELS u"beta;gamma"
#endif
#ifndef PLUGIN_CHANNELS
#define PLUGIN_CHANNELS u"setup"
#endif
#ifndef PLUGIN_MAIN
#define PLUGIN_MAIN 0
#endif

namespace {

void Note(const char* what) {
  const char* path = std::getenv("SOLVANTA_TEST_PLUGIN_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %s\n", PLUGIN_NAME, what);
    std::fclose(f);
  }
}

void NoteLoad(const char* what) {
  const char* path = std::getenv("SOLVANTA_TEST_PLUGIN_LOADS");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %s\n", PLUGIN_NAME, what);
    std::fclose(f);
  }
}

__attribute__((constructor)) void ModuleLoaded() {
  NoteLoad("Loaded");
}

__attribute__((destructor)) void ModuleUnloaded() {
  NoteLoad("Unloaded");
}

TJobReportProc GReport = nullptr;

void ReportJob(int32_t event, const char16_t* id, const char16_t* title, const char16_t* reason,
               int64_t bytes, int32_t pages, int32_t spoolerJob, int32_t size = sizeof(TSolvantaJobReport)) {
  TSolvantaJobReport report{};
  report.Size = size;
  report.Event = event;
  report.JobId = id;
  report.Title = title;
  report.Printer = u"Office";
  report.Reason = reason;
  report.Bytes = bytes;
  report.Pages = pages;
  report.SpoolerJob = spoolerJob;
  GReport(&report);
}

void ReportSomeJobs() {
  if (GReport == nullptr) return;
  const char* wanted = std::getenv("SOLVANTA_TEST_JOB_REPORTS");
  if (wanted == nullptr || std::strcmp(wanted, "1") != 0) return;
  std::thread([] {
    ReportJob(SOLVANTA_JOB_BEGUN, u"J1", u"Letter", u"", 0, 0, 0);
    // A report of an older, shorter form: not one the host can read.
    ReportJob(SOLVANTA_JOB_FAILED, u"J9", u"Short", u"", 0, 0, 0, 8);
    ReportJob(SOLVANTA_JOB_PRINTED, u"J1", u"", u"", 2048, 2, 17);
    ReportJob(SOLVANTA_JOB_BEGUN, u"J2", u"Invoice", u"", 0, 0, 0);
    ReportJob(SOLVANTA_JOB_FAILED, u"J2", u"", u"The printer refused the job", 100, 0, 0);
    ReportJob(SOLVANTA_JOB_CANCELLED, u"J3", u"Draft", u"", -1, 0, 0);
  }).join();
}

void Copy(const std::u16string& text, solvanta_char16* buffer) {
  for (std::size_t i = 0; i <= text.size(); ++i)
    buffer[i] = text.c_str()[i];
}

} // namespace

extern "C" {

SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL SupportedChannels(solvanta_char16* channelList,
                                                           int32_t* buffSize) {
  const std::u16string list = PLUGIN_CHANNELS;
  if (static_cast<int32_t>(list.size()) > *buffSize) return SOLVANTA_PLUGIN_BUFFER_TOO_SMALL;
  Copy(list, channelList);
  return static_cast<int32_t>(list.size());
}

SOLVANTA_EXPORT void SOLVANTA_STDCALL Init(void) {
  ReportSomeJobs();
}

#if PLUGIN_MAIN
SOLVANTA_EXPORT void SOLVANTA_STDCALL SetJobReportProc(TJobReportProc proc) {
  GReport = proc;
}
#endif

SOLVANTA_EXPORT void SOLVANTA_STDCALL Finish(void) {}

SOLVANTA_EXPORT SOLVANTA_BOOL SOLVANTA_STDCALL Setup(void) {
  Note("Setup");
  const char* open = std::getenv("SOLVANTA_TEST_SETUP_OPEN");
  return open != nullptr && std::strcmp(open, "1") == 0 ? SOLVANTA_FALSE : SOLVANTA_TRUE;
}

SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL GetName(solvanta_char16* ABuffer) {
  const std::string name = PLUGIN_NAME;
  Copy(std::u16string(name.begin(), name.end()), ABuffer);
  return static_cast<int32_t>(name.size());
}

SOLVANTA_EXPORT SOLVANTA_BOOL SOLVANTA_STDCALL IsMainSetup(void) {
  return PLUGIN_MAIN ? SOLVANTA_TRUE : SOLVANTA_FALSE;
}

} // extern "C"
