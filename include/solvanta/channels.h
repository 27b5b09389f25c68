/*
 * Solvanta channel library: the C interface shared by the library, the Agent and the plug-ins.
 *
 * Usable from C11 and C++. Every callback and export uses SOLVANTA_STDCALL, which is the stdcall
 * convention on 32-bit Windows and the platform's default convention everywhere else.
 *
 * Integers at this interface are signed 32-bit ("results" are negative on failure, see
 * VC_RESULT_*). Buffers handed to a callback or an export belong to the caller and are valid only
 * for the duration of the call.
 */
#ifndef SOLVANTA_CHANNELS_H
#define SOLVANTA_CHANNELS_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define SOLVANTA_STDCALL __stdcall
#else
#define SOLVANTA_STDCALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One UTF-16 code unit of a zero-terminated UTF-16 string. C++ sees char16_t, so u"..." literals
 * and std::u16string data pass without casts; C sees uint_least16_t, which is how C11 <uchar.h>
 * defines its char16_t. Both are 16-bit unsigned units of the same size and alignment, so the
 * two languages agree on every signature below.
 */
#ifdef __cplusplus
typedef char16_t solvanta_char16;
#else
typedef uint_least16_t solvanta_char16;
#endif

/*
 * Manager handle: an opaque, non-zero 32-bit value naming a live channel manager. It is returned
 * by VirtualChannelInit, carried in every packet of the manager and passed as the first argument
 * of every callback. 0 is never a valid handle (VirtualChannelSetTunnel reads 0 as "all
 * managers").
 */
typedef uint32_t VC_HANDLE;

/* Commands of a channel packet (the packet's Cmd field). */
#define VC_CMD_INTERNAL 0 /* connector announcement; payload: JSON with sessionId, keepChannels */
#define VC_CMD_OPEN 1     /* a channel was opened by its owner; no payload */
#define VC_CMD_CLOSE 2    /* a channel was closed by its owner; no payload */
#define VC_CMD_LINK 3     /* a relay linked the channel to its peer; no payload */
#define VC_CMD_UNLINK 4   /* a relay unlinked the channel; no payload */
#define VC_CMD_INSTANCE 5 /* a relay asks for a further instance of the channel; no payload */
#define VC_CMD_DATA 6     /* application data; payload: the bytes written */
#define VC_CMD_EVENT 7    /* a connector reports a channel event; payload: one event code byte */
#define VC_CMD_STATUS 8   /* status reply; payload: one byte, 6 linked, 5 open but not linked */

/* Event codes passed to TChannelInitEvent and TChannelOpenEvent (AEvent). */
#define VC_EVENT_INITIALIZED 0         /* the notification callback was installed; handle 0 */
#define VC_EVENT_CONNECTED 1           /* the manager's connector is connected; handle 0 */
#define VC_EVENT_DISCONNECTED 3        /* the manager's connector lost its connection; handle 0 */
#define VC_EVENT_OPENED 5              /* a channel was created locally */
#define VC_EVENT_LINKED 6              /* the channel is linked to its peer */
#define VC_EVENT_UNLINKED 7            /* the channel is no longer linked */
#define VC_EVENT_CLOSED 8              /* the channel was closed, locally or by the peer */
#define VC_EVENT_INSTANCE_REQUESTED 10 /* the peer asks for another instance; data: the name */
#define VC_EVENT_DATA 101              /* data arrived on a channel with a data callback */

/* Results of the exports and of the library's read procedure. */
#define VC_RESULT_OK 0
/* The manager handle is 0 or names no live manager; from VirtualChannelWrite also: the
 * transport could not deliver the packet. */
#define VC_RESULT_NO_MANAGER (-1)
/* VirtualChannelOpen: the manager already has a channel of that name. */
#define VC_RESULT_DUPLICATE_NAME (-2)
/* No channel with that handle in this manager; from the read procedure: packet not delivered. */
#define VC_RESULT_NO_CHANNEL (-3)
/* The read procedure was given bytes that are not a valid channel packet; it dropped them. */
#define VC_RESULT_BAD_PACKET (-4)
/* VirtualChannelRead: nothing arrived within the time-out. */
#define VC_RESULT_TIMEOUT (-5)
/* The channel is not (or no longer) linked to a peer; VirtualChannelRead: also a failed wait. */
#define VC_RESULT_NOT_LINKED (-6)

/*
 * Carries one encoded channel packet between the library and a transport: the tunnel's write
 * procedure and the library's read procedure. ABuffer holds ABufLen bytes of exactly one packet.
 */
typedef int32_t(SOLVANTA_STDCALL* TReadWriteCallback)(VC_HANDLE AChannelMgr, const void* ABuffer,
                                                      int32_t ABufLen);

/* Manager notifications: AHandle is 0 or a channel handle, AEvent a VC_EVENT_* code. */
typedef int32_t(SOLVANTA_STDCALL* TChannelInitEvent)(VC_HANDLE AChannelMgr, int32_t AHandle,
                                                     int32_t AEvent, const void* ABuffer,
                                                     int32_t ABufLen);

/* Per-channel notifications and data (VC_EVENT_DATA): ABuffer holds ABufLen bytes. */
typedef int32_t(SOLVANTA_STDCALL* TChannelOpenEvent)(VC_HANDLE AChannelMgr, int32_t AHandle,
                                                     int32_t AEvent, const void* ABuffer,
                                                     int32_t ABufLen, int32_t ATotalLen,
                                                     int32_t AFlags);

/* A session host's DLLExtChannelCmd: AData is a zero-terminated UTF-16 string, which the host
 * reads or fills depending on ACmd. */
typedef int32_t(SOLVANTA_STDCALL* TExtChannelCommandProc)(int32_t ACmd, solvanta_char16* AData);

/* A plug-in's SupportedChannels: fills channelList with ";"-separated channel names; buffSize
 * holds the capacity in characters and receives the needed size when the list does not fit. */
typedef int32_t(SOLVANTA_STDCALL* TSupportedChannelsProc)(solvanta_char16* channelList,
                                                          int32_t* buffSize);

/* A plug-in's Init and Finish. */
typedef void(SOLVANTA_STDCALL* TInitProc)(void);
typedef void(SOLVANTA_STDCALL* TFinishProc)(void);

/* ===== Exported functions of the channel library ===================================== */
/* (declared below by the export table's owner) */

/* ===== End of exported functions ====================================================== */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SOLVANTA_CHANNELS_H */
