/*
 * An application of a session host's developer, built against the installed headers and library
 * only (pkg-config solvanta-channels, or find_package(SolvantaChannels)). It makes a manager,
 * opens and closes a channel, finishes the manager, and prints the file the library was loaded
 * from: both ways of linking put the library's own folder (where its gateway connector lies) in
 * the application's run path, so it is the file there, not the link beside the other libraries.
 * Exit status 0 when every result is the one the header promises.
 */
#define _GNU_SOURCE
#include <solvanta/channels.h>

#include <dlfcn.h>
#include <stdio.h>

static int initialized = 0;

static int32_t SOLVANTA_STDCALL on_event(VC_HANDLE mgr, int32_t handle, int32_t event,
                                         const void* buffer, int32_t length) {
  (void)mgr;
  (void)handle;
  (void)buffer;
  (void)length;
  if (event == VC_EVENT_INITIALIZED) ++initialized;
  return 0;
}

static int expect(const char* what, int32_t got, int ok) {
  if (!ok) fprintf(stderr, "app: %s gave %d\n", what, got);
  return ok ? 0 : 1;
}

int main(void) {
  static const solvanta_char16 source[] = {'a', 'p', 'p', 0};
  static const solvanta_char16 name[] = {'p', 'r', 'i', 'n', 't', 0};
  int failures = 0;
  VC_HANDLE mgr = 0;

  int32_t r = VirtualChannelInit(&mgr, 0, on_event, source, NULL);
  failures += expect("VirtualChannelInit", r, r == 0 && mgr != 0);
  failures += expect("VC_EVENT_INITIALIZED count", initialized, initialized == 1);
  int32_t channel = VirtualChannelOpen(mgr, name, NULL);
  failures += expect("VirtualChannelOpen", channel, channel >= 1);
  r = VirtualChannelOpen(mgr, name, NULL);
  failures += expect("VirtualChannelOpen of the same name", r, r == -2);
  r = VirtualChannelClose(mgr, channel);
  failures += expect("VirtualChannelClose", r, r == 0);
  r = VirtualChannelFinish(mgr);
  failures += expect("VirtualChannelFinish", r, r == 0);
  r = VirtualChannelFinish(mgr);
  failures += expect("VirtualChannelFinish again", r, r == -1);

  Dl_info info;
  if (dladdr((void*)&VirtualChannelInit, &info) == 0 || info.dli_fname == NULL) {
    fprintf(stderr, "app: cannot tell where the library was loaded from\n");
    return 1;
  }
  printf("library=%s\n", info.dli_fname);
  return failures == 0 ? 0 : 1;
}
