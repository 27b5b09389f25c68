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

/* The most bytes one VirtualChannelWrite sends: the encoded packet, with its header, must stay
 * within a signed 32-bit count. */
#define VC_MAX_WRITE (0x7FFFFFFF - 0x10000)
/* VirtualChannelRead: nothing arrived within the time-out. */
#define VC_RESULT_TIMEOUT (-5)
/* The channel is not (or no longer) linked to a peer; VirtualChannelRead: also a failed wait. */
#define VC_RESULT_NOT_LINKED (-6)
/* VirtualChannelWrite: the relay had no room for the packet in time and refused it; nothing of it
 * was sent. Many applications are writing at once: write it again a little later. */
#define VC_RESULT_BUSY (-7)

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

#if defined(_WIN32)
#define SOLVANTA_EXPORT __declspec(dllexport)
#else
#define SOLVANTA_EXPORT __attribute__((visibility("default")))
#endif

/*
 * Threading: any thread may call any export at any time, on any manager. Callbacks run on the
 * thread that caused them: event 0 on the caller of VirtualChannelInit, event 5 on the caller of
 * VirtualChannelOpen, event 8 on the caller of VirtualChannelClose or on the transport's thread,
 * events 1 and 3 on the caller of VirtualChannelInit or a connector thread, events 6, 7, 10 and
 * 101 on the transport's thread. Callbacks run with the manager locked and may call the exports
 * again on the same thread (writing from a data callback is the normal case); they must not wait
 * for another thread that needs the same manager. VirtualChannelFinish must not overlap other
 * calls on the same manager.
 *
 * No export raises an error to its caller. Besides the results listed with each export, an
 * unexpected internal failure (for example a lock wait that timed out) is logged and answered
 * with VC_RESULT_NO_MANAGER (-1), or VC_RESULT_NOT_LINKED (-6) from VirtualChannelRead.
 */

/*
 * Creates a manager and stores its handle at *AChannelMgr. Bit 0 of AFlags selects client mode
 * (an application in the session: the manager finds its session data and reaches the gateway
 * connector); other bits are ignored. AChannelInitEvent, if given, receives
 * VC_EVENT_INITIALIZED before this call returns. ASourceId (null reads as empty) is carried in
 * every packet; ASessionData (null or a JSON object with sessionId, networkId, brokerId, url)
 * supplies session data. Returns 0, also when no gateway connector can be reached; -1 only when
 * AChannelMgr is null.
 */
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelInit(VC_HANDLE* AChannelMgr, int32_t AFlags,
                                                            TChannelInitEvent AChannelInitEvent,
                                                            const solvanta_char16* ASourceId,
                                                            const solvanta_char16* ASessionData);

/* Detaches and destroys the manager; its open channels are dropped without close packets.
 * Returns 0, or -1 for an unknown handle (also for a second call on the same handle). */
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelFinish(VC_HANDLE AChannelMgr);

/* Opens the channel AName (zero-terminated UTF-16). AChannelOpenEvent, if given, receives the
 * channel's data (VC_EVENT_DATA) instead of VirtualChannelRead. The channel can read and write
 * once the relay links it (VC_EVENT_LINKED). Returns the channel handle (1 or more), -2 when the
 * manager already has a channel of that name, -1 for an unknown manager. */
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelOpen(VC_HANDLE AChannelMgr,
                                                            const solvanta_char16* AName,
                                                            TChannelOpenEvent AChannelOpenEvent);

/* Closes the channel and tells the peer. Returns 0, -3 for an unknown channel, -1 for an unknown
 * manager. */
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelClose(VC_HANDLE AChannelMgr,
                                                             int32_t AHandle);

/* Waits at most ATimeout ms (-1: no limit, 0: only look) for data, then copies what is buffered
 * into ABuffer, at most ABufferSize bytes; bytes beyond ABufferSize are discarded. Returns the
 * number of bytes copied, -5 when nothing arrived in time, -6 when the channel is not linked, -3
 * for an unknown channel, -4 for a negative size or a null buffer, -1 for an unknown manager. */
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelRead(VC_HANDLE AChannelMgr, int32_t AHandle,
                                                            int32_t ATimeout, void* ABuffer,
                                                            int32_t ABufferSize);

/* Sends ABufferSize bytes (0 or more, at most VC_MAX_WRITE) as one packet. Returns 0 or the
 * transport's result (-1 when the gateway connector could not take it, -7 when it had no room for it
 * in time: busy, try again), -6 when the channel is not
 * linked (also while its connection is down), -3 for an unknown channel, -4 for a negative size, a
 * null buffer or more than VC_MAX_WRITE bytes (the same code as an undecodable packet), -1 for an
 * unknown manager. */
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelWrite(VC_HANDLE AChannelMgr,
                                                             int32_t AHandle, const void* ABuffer,
                                                             int32_t ABufferSize);

/* Binds the tunnel of a host. With AChannelMgr 0, AWriteProc becomes the write procedure of every
 * manager without one of its own, including managers made later; with a manager handle, that
 * manager's own write procedure. A null AWriteProc removes the procedure. The library's read
 * procedure, which takes one encoded packet for a manager and returns 0 (delivered), -3 (not
 * delivered) or -4 (undecodable), is stored at *AReadProc in every case. Returns 0, or -1 for an
 * unknown manager handle (nothing changes then).
 * A host whose connection to one manager's peer closes tells that manager through the read
 * procedure with a packet of command 7 (VC_CMD_EVENT) whose payload is the one byte 3
 * (VC_EVENT_DISCONNECTED), addressed to the manager (its handle and source id; the name is not
 * used): each linked channel of the manager is unlinked (VC_EVENT_UNLINKED), then the manager
 * hears VC_EVENT_DISCONNECTED. */
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelSetTunnel(VC_HANDLE AChannelMgr,
                                                                 TReadWriteCallback AWriteProc,
                                                                 TReadWriteCallback* AReadProc);

/* ===== End of exported functions ====================================================== */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SOLVANTA_CHANNELS_H */
