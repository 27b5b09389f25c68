/*
 * Uses the channel library exactly as a C application does: only the public header and the
 * shared library. Two managers in one process are joined by their tunnels: each write procedure
 * hands the packet, re-addressed, to the other manager through the library's read procedure, and
 * a small relay step links the pair with command 3.
 */
#include "solvanta/channels.h"

#include <stdio.h>
#include <string.h>

/* A failed check is counted and the run goes on, so one run reports all failures; main turns the
   failed count into the exit code. */
static int passed = 0;
static int failed = 0;

/* The condition is evaluated exactly once, which matters because many checks contain the library
   call itself. The do/while wrapper makes the macro a single statement. */
#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (cond) {                                                                                    \
      ++passed;                                                                                    \
    } else {                                                                                       \
      ++failed;                                                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                     \
    }                                                                                              \
  } while (0)

/* --- a relay of our own: re-addressing and link packets ------------------------------------ */

static size_t put_varint(unsigned char* out, uint64_t value) {
  /* Seven bits go out at a time, lowest first, with the high bit set while more follow. 300
     becomes 0xAC 0x02. The loop tests at the end so that 0 still yields one byte. The caller
     provides room, up to ten bytes for a 64-bit value. */
  size_t n = 0;
  do {
    unsigned char b = (unsigned char)(value & 0x7F);
    value >>= 7;
    out[n++] = (unsigned char)(b | (value ? 0x80 : 0));
  } while (value);
  return n;
}

/* Returns 1 with pos just after the number, or 0 when the input ends inside it or ten bytes pass
   without a last one. pos has moved in the failing case too, so callers give up on the packet. */
static int get_varint(const unsigned char* in, size_t len, size_t* pos, uint64_t* value) {
  int shift = 0;
  *value = 0;
  /* The shift limit keeps the shift below the width of the 64-bit value, where it would be
     undefined. */
  while (*pos < len && shift < 64) {
    unsigned char b = in[(*pos)++];
    *value |= (uint64_t)(b & 0x7F) << shift;
    if (!(b & 0x80)) return 1;
    shift += 7;
  }
  return 0;
}

/* The key is the field number times 8 plus wire type 2, for length-prefixed data. Field 2 with "A"
   gives 0x12 0x01 0x41; the terminator is not written. */
static size_t put_string(unsigned char* out, unsigned tag, const char* s) {
  size_t n = put_varint(out, tag * 8 + 2);
  size_t len = strlen(s);
  n += put_varint(out + n, len);
  memcpy(out + n, s, len);
  return n + len;
}

/* Copies a packet, replacing its source identifier (field 2) and manager handle (field 4). */
static size_t readdress(const unsigned char* in, size_t len, const char* source, VC_HANDLE mgr,
                        unsigned char* out) {
  /* The packet is walked field by field, with pos reading and n writing. A result of 0 means a
     truncated packet, a wire type other than 0 or 2, or an empty input. */
  size_t pos = 0, n = 0;
  while (pos < len) {
    /* The position of the key is kept so that an unchanged field can be copied whole, key
       included. */
    size_t start = pos;
    uint64_t key, value;
    if (!get_varint(in, len, &pos, &key)) return 0;
    if ((key & 7) == 2) {
      /* pos never exceeds len, so the subtraction cannot wrap, whereas adding a huge value to pos
         could. */
      if (!get_varint(in, len, &pos, &value) || value > len - pos) return 0;
      pos += (size_t)value;
    } else if ((key & 7) == 0) {
      if (!get_varint(in, len, &pos, &value)) return 0;
    } else {
      return 0;
    }
    /* Only fields that are present are replaced; a packet without a source or handle does not gain
       one. The output may be longer than the input, as the new values can need more bytes. */
    if ((key >> 3) == 2) {
      n += put_string(out + n, 2, source);
    } else if ((key >> 3) == 4) {
      n += put_varint(out + n, 4 * 8);
      n += put_varint(out + n, mgr);
    } else {
      memcpy(out + n, in + start, pos - start);
      n += pos - start;
    }
  }
  return n;
}

static size_t command_packet(unsigned char* out, const char* source, const char* name,
                             VC_HANDLE mgr, unsigned cmd) {
  size_t n = put_string(out, 1, "0");
  n += put_string(out + n, 2, source);
  n += put_string(out + n, 3, name);
  /* These become fields 4 to 7 as varints. The last one, i = 3, gets key 56 and carries cmd. Zeros
     are written out as well. */
  const uint64_t ints[4] = {mgr, 0, 1, cmd};
  for (unsigned i = 0; i < 4; ++i) {
    n += put_varint(out + n, (4 + i) * 8);
    n += put_varint(out + n, ints[i]);
  }
  return n;
}

/* --- the two ends ---------------------------------------------------------------------------- */

static VC_HANDLE mgr_a, mgr_b;
/* The library hands out this procedure through VirtualChannelSetTunnel. Both managers get the same
   one, so its first argument decides which manager receives the packet. */
static TReadWriteCallback read_proc;
static int last_event_b = -1;
static int init_events = 0;
static int init_event_before_return = 0;
/* Points to the variable VirtualChannelInit is filling, so that the event callback can see whether
   the handle is stored already. It is NULL outside the two Init calls. */
static VC_HANDLE* pending_handle;

static int32_t SOLVANTA_STDCALL relay(VC_HANDLE to, const char* source, const void* buffer,
                                      int32_t len) {
  unsigned char packet[65536 + 256];
  /* The sign is tested first because a negative length would turn huge in the cast. The 64 spare
     bytes leave room for the growth that a new source and handle can cause. */
  if (len < 0 || (size_t)len > sizeof packet - 64) return -1;
  size_t n = readdress((const unsigned char*)buffer, (size_t)len, source, to, packet);
  if (n == 0) return -4;
  return read_proc(to, packet, (int32_t)n);
}

static int32_t SOLVANTA_STDCALL write_a(VC_HANDLE mgr, const void* buffer, int32_t len) {
  (void)mgr;
  /* The target is fixed by the tunnel: whatever A writes goes to B under the source "B", and
     write_b does the reverse. */
  return relay(mgr_b, "B", buffer, len);
}

static int32_t SOLVANTA_STDCALL write_b(VC_HANDLE mgr, const void* buffer, int32_t len) {
  (void)mgr;
  return relay(mgr_a, "A", buffer, len);
}

static int32_t SOLVANTA_STDCALL on_init_event(VC_HANDLE mgr, int32_t handle, int32_t event,
                                              const void* buffer, int32_t len) {
  (void)handle;
  (void)buffer;
  (void)len;
  if (event == VC_EVENT_INITIALIZED) {
    ++init_events;
    /* The handle is already stored when the first event arrives. */
    if (pending_handle != NULL && *pending_handle == mgr) ++init_event_before_return;
  }
  /* This works during B's own Init too, since mgr_b is stored before its first event. */
  if (mgr == mgr_b) last_event_b = event;
  return 0;
}

/* B answers every data packet from inside its data callback. */
static int32_t SOLVANTA_STDCALL echo(VC_HANDLE mgr, int32_t handle, int32_t event,
                                     const void* buffer, int32_t len, int32_t total,
                                     int32_t flags) {
  char reply[256];
  /* Data of up to 200 bytes plus the five-byte prefix takes at most 205 of the 256 bytes in reply.
     A packet whose len differs from total is not answered. */
  if (event != VC_EVENT_DATA || len != total || flags != 3 || len > 200) return 0;
  memcpy(reply, "echo:", 5);
  memcpy(reply + 5, buffer, (size_t)len);
  return VirtualChannelWrite(mgr, handle, reply, len + 5);
}

int main(void) {
  TReadWriteCallback read_proc_b = NULL;
  unsigned char link[256];
  char buffer[64];
  int32_t ha, hb, n;

  /* This must be set before the call, because the event arrives while VirtualChannelInit is still
     running. */
  pending_handle = &mgr_a;
  CHECK(VirtualChannelInit(&mgr_a, 0, on_init_event, u"A", NULL) == 0);
  pending_handle = &mgr_b;
  CHECK(VirtualChannelInit(&mgr_b, 2, on_init_event, u"B", NULL) == 0);
  pending_handle = NULL;
  CHECK(mgr_a != 0 && mgr_b != 0 && mgr_a != mgr_b);
  CHECK(init_events == 2);
  CHECK(init_event_before_return == 2);

  CHECK(VirtualChannelSetTunnel(mgr_a, write_a, &read_proc) == 0);
  CHECK(VirtualChannelSetTunnel(mgr_b, write_b, &read_proc_b) == 0);
  CHECK(read_proc != NULL && read_proc == read_proc_b);

  /* A has no data callback and collects its data with VirtualChannelRead, while B answers through
     echo, so both ways of receiving are used. */
  ha = VirtualChannelOpen(mgr_a, u"chat", NULL);
  hb = VirtualChannelOpen(mgr_b, u"chat", echo);
  CHECK(ha > 0 && hb > ha);
  /* A name is taken per manager: B could open "chat" beside A, but a second one in A is refused. */
  CHECK(VirtualChannelOpen(mgr_a, u"chat", NULL) == VC_RESULT_DUPLICATE_NAME);
  CHECK(VirtualChannelWrite(mgr_a, ha, "early", 5) == VC_RESULT_NOT_LINKED);
  CHECK(VirtualChannelRead(mgr_a, ha, 0, buffer, sizeof buffer) == VC_RESULT_NOT_LINKED);

  /* The relay links both ends. */
  n = (int32_t)command_packet(link, "A", "chat", mgr_a, VC_CMD_LINK);
  /* Each end needs its own link packet, carrying its own source and handle; the link is not passed
     on from one to the other. */
  CHECK(read_proc(mgr_a, link, n) == 0);
  n = (int32_t)command_packet(link, "B", "chat", mgr_b, VC_CMD_LINK);
  CHECK(read_proc(mgr_b, link, n) == 0);
  CHECK(last_event_b == VC_EVENT_LINKED);

  CHECK(VirtualChannelWrite(mgr_a, ha, "hello", 5) == 0);
  memset(buffer, 0, sizeof buffer);
  n = VirtualChannelRead(mgr_a, ha, 1000, buffer, sizeof buffer);
  /* "echo:" and "hello" make 10 bytes. The next read, with a wait of 0, shows that exactly one
     reply was queued. */
  CHECK(n == 10);
  CHECK(memcmp(buffer, "echo:hello", 10) == 0);
  CHECK(VirtualChannelRead(mgr_a, ha, 0, buffer, sizeof buffer) == VC_RESULT_TIMEOUT);

  /* Closing one end closes the other through the relay. */
  CHECK(VirtualChannelClose(mgr_a, ha) == 0);
  CHECK(last_event_b == VC_EVENT_CLOSED);
  /* B's channel went away with A's, so closing it again finds nothing. */
  CHECK(VirtualChannelClose(mgr_b, hb) == VC_RESULT_NO_CHANNEL);
  CHECK(VirtualChannelClose(mgr_a, ha) == VC_RESULT_NO_CHANNEL);

  /* Bad input is answered, not crashed on. */
  CHECK(read_proc(mgr_a, "\x0a\x09", 2) == VC_RESULT_BAD_PACKET);
  CHECK(VirtualChannelInit(NULL, 0, NULL, NULL, NULL) == VC_RESULT_NO_MANAGER);

  CHECK(VirtualChannelFinish(mgr_a) == 0);
  CHECK(VirtualChannelFinish(mgr_b) == 0);
  /* The variables still hold the old numbers, and a finished handle has to be refused by every
     call tried here. Handle 0 with no write procedure is different for VirtualChannelSetTunnel,
     which accepts it. */
  CHECK(VirtualChannelFinish(mgr_a) == VC_RESULT_NO_MANAGER);
  CHECK(VirtualChannelOpen(0, u"x", NULL) == VC_RESULT_NO_MANAGER);
  CHECK(VirtualChannelRead(mgr_b, hb, 0, buffer, sizeof buffer) == VC_RESULT_NO_MANAGER);
  CHECK(VirtualChannelSetTunnel(mgr_a, write_a, &read_proc_b) == VC_RESULT_NO_MANAGER);
  CHECK(VirtualChannelSetTunnel(0, NULL, &read_proc_b) == 0);

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
