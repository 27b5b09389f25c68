/* A stand-in channel library with every export but VirtualChannelWrite: the loader must refuse it.
 */
#include "solvanta/channels.h"

#include <stddef.h>

/* Stubs that keep no state and return constants, so calls may come in any order and nothing is
   opened, stored or delivered. */
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelSetTunnel(VC_HANDLE m, TReadWriteCallback w,
                                                                 TReadWriteCallback* r) {
  (void)m;
  (void)w;
  /* Clears the caller's callback variable, which would otherwise keep its old value; a null r is
     accepted. */
  if (r != NULL) *r = NULL;
  return 0;
}
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelInit(VC_HANDLE* m, int32_t f,
                                                            TChannelInitEvent e,
                                                            const solvanta_char16* s,
                                                            const solvanta_char16* d) {
  (void)f;
  (void)e;
  (void)s;
  (void)d;
  /* Each call with a non-null m yields the same value, so two managers cannot be told apart. */
  if (m != NULL) *m = 1;
  return 0;
}
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelFinish(VC_HANDLE m) {
  (void)m;
  return 0;
}
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelOpen(VC_HANDLE m, const solvanta_char16* n,
                                                            TChannelOpenEvent e) {
  (void)m;
  (void)n;
  (void)e;
  /* The same result for any manager and name, even one opened before. */
  return 1;
}
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelClose(VC_HANDLE m, int32_t h) {
  (void)m;
  (void)h;
  return 0;
}
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelRead(VC_HANDLE m, int32_t h, int32_t t,
                                                            void* b, int32_t s) {
  (void)m;
  (void)h;
  (void)t;
  (void)b;
  (void)s;
  /* The buffer b stays untouched, whatever size s gives. */
  return 0;
}
