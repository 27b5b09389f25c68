/*
 * A stand-in for the session host modules, which lie outside the system. Built as the web-session
 * host (FAKE_WEBDESK: answers commands 10 to 12) or the terminal-session link (answers 13 with
 * the text in $FAKE_TSLINK_JSON), with or without the DLLExtChannelCmd export (FAKE_NO_EXPORT).
 * Both record command 1 so the tests can see what the library handed back.
 */
#include "solvanta/channels.h"

#include <stdlib.h>
#include <string.h>

#define BUFFER_UNITS 1024

#ifdef _WIN32
#define FAKE_EXPORT __declspec(dllexport)
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

FAKE_EXPORT int fake_requests[16];
FAKE_EXPORT char fake_session_id[BUFFER_UNITS];

static void put(solvanta_char16* data, const char* text) {
  size_t i = 0;
  /* ASCII answers are enough for the tests; at most 1023 units and the terminator. */
  for (; text[i] != '\0' && i < BUFFER_UNITS - 1; ++i)
    data[i] = (solvanta_char16)text[i];
  data[i] = 0;
}

#ifdef FAKE_NO_EXPORT
#define ENTRY SomethingElse
#else
#define ENTRY DLLExtChannelCmd
#endif

FAKE_EXPORT int32_t SOLVANTA_STDCALL ENTRY(int32_t cmd, solvanta_char16* data) {
  if (cmd >= 0 && cmd < 16) ++fake_requests[cmd];
  if (cmd == 1) {
    size_t i = 0;
    for (; data[i] != 0 && i < BUFFER_UNITS - 1; ++i)
      fake_session_id[i] = (char)data[i];
    fake_session_id[i] = '\0';
    return 0;
  }
#ifdef FAKE_WEBDESK
  if (getenv("FAKE_FILL_ALL") != NULL && cmd >= 10 && cmd <= 12) {
    /* No terminator anywhere in the buffer. */
    for (size_t i = 0; i < BUFFER_UNITS; ++i)
      data[i] = 'w';
    return 0;
  }
  if (cmd == 10) put(data, "web-session");
  if (cmd == 11) put(data, "https://gateway.example/");
  if (cmd == 12) put(data, "web-net");
#else
  if (cmd == 13) {
    const char* json = getenv("FAKE_TSLINK_JSON");
    put(data, json != NULL ? json : "{}");
  }
#endif
  return 0;
}
