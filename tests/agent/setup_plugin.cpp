// A plug-in with a setup dialog for the Agent program's tests, built in variants (see
// CMakeLists.txt). Setup notes "<name> Setup" in the file named by $SOLVANTA_TEST_PLUGIN_LOG and
// answers as a plug-in whose dialog was already open when $SOLVANTA_TEST_SETUP_OPEN is "1" (false),
// else as one whose dialog was shown and closed (true). Each load and unload of the module is
// noted as "<name> Loaded" / "<name> Unloaded" in the file named by $SOLVANTA_TEST_PLUGIN_LOADS.
#include "solvanta/plugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

SOLVANTA_EXPORT void SOLVANTA_STDCALL Init(void) {}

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
