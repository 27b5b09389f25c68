/*
 * Solvanta channel plug-ins: the contract between the Agent and a plug-in shared object.
 *
 * A plug-in serves one or more named channels. The Agent loads it, reads its channel list, calls
 * Init every time a browser connects and Finish once before it unloads the plug-in. Inside Init
 * the plug-in opens its channels with the channel library (see solvanta/channels.h) that the
 * Agent has already loaded into its process: everything the plug-in's managers write leaves
 * through the Agent's WebSocket connection, and data from the browser arrives in the data
 * callbacks the plug-in gave to VirtualChannelOpen, on the Agent's main thread.
 *
 * A plug-in defines the functions below with exactly these names and signatures (C linkage,
 * SOLVANTA_STDCALL). The Agent hosts a plug-in only when it exports SupportedChannels, Init and
 * Finish; Setup, GetName and IsMainSetup are optional and serve the Agent's window, and
 * SetJobReportProc is optional and feeds the Agent's list of jobs and its notifications. Strings are
 * zero-terminated UTF-16. Booleans are 32-bit: SOLVANTA_TRUE (-1) or SOLVANTA_FALSE (0); the Agent
 * tests only their low 16 bits. No function may let an exception or a longjmp out.
 */
#ifndef SOLVANTA_PLUGIN_H
#define SOLVANTA_PLUGIN_H

#include "solvanta/channels.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t SOLVANTA_BOOL;
#define SOLVANTA_TRUE (-1)
#define SOLVANTA_FALSE 0

/* Capacity, in characters, of the buffer the Agent hands to SupportedChannels and GetName. */
#define SOLVANTA_PLUGIN_BUFFER_CHARS 65536
/* SupportedChannels: the channel list does not fit; the needed length is in *buffSize. */
#define SOLVANTA_PLUGIN_BUFFER_TOO_SMALL (-101)

/* Optional exports (TSupportedChannelsProc, TInitProc and TFinishProc are in channels.h). */
typedef SOLVANTA_BOOL(SOLVANTA_STDCALL* TSetupProc)(void);
typedef int32_t(SOLVANTA_STDCALL* TGetNameProc)(solvanta_char16* ABuffer);
typedef SOLVANTA_BOOL(SOLVANTA_STDCALL* TIsMainSetupProc)(void);

/*
 * Writes the served channel names, separated by ";", as a zero-terminated string into
 * channelList, whose capacity *buffSize (characters, not counting the terminator) is
 * SOLVANTA_PLUGIN_BUFFER_CHARS when the Agent calls. Returns the length written (greater than 0).
 * When the names do not fit: stores the needed length in *buffSize, leaves the buffer as it is
 * and returns SOLVANTA_PLUGIN_BUFFER_TOO_SMALL. A result of 0 or less makes the Agent host the
 * plug-in with no channels.
 */
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL SupportedChannels(solvanta_char16* channelList,
                                                           int32_t* buffSize);

/* Called on the Agent's main thread for every browser connection, without a Finish in between:
 * open the served channels here (VirtualChannelInit without client mode, VirtualChannelOpen), in a
 * new manager for this browser. Each browser is a peer of its own: a manager serves the browser
 * for which it wrote its first packet (here, or while the plug-in handles that browser's instance
 * request, VC_EVENT_INSTANCE_REQUESTED), and its packets go to that browser alone. When the
 * browser leaves, the manager's linked channels are unlinked and the manager hears
 * VC_EVENT_DISCONNECTED (handle 0): finish it then; it is of no further use. */
SOLVANTA_EXPORT void SOLVANTA_STDCALL Init(void);

/* Called once, on the main thread, before the plug-in is unloaded: close the channels and finish
 * the managers the plug-in made. */
SOLVANTA_EXPORT void SOLVANTA_STDCALL Finish(void);

/* Optional: shows the plug-in's setup window modally. SOLVANTA_TRUE after it closed;
 * SOLVANTA_FALSE when a setup window of the plug-in was already open (it is brought to front). */
SOLVANTA_EXPORT SOLVANTA_BOOL SOLVANTA_STDCALL Setup(void);

/* Optional, read only when Setup is exported: writes the plug-in's friendly name, zero-terminated,
 * into ABuffer (SOLVANTA_PLUGIN_BUFFER_CHARS characters). The result is not used. */
SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL GetName(solvanta_char16* ABuffer);

/* Optional, read only when Setup and GetName are exported: SOLVANTA_TRUE marks the plug-in whose
 * setup the Agent's tray icon opens on a double click. */
SOLVANTA_EXPORT SOLVANTA_BOOL SOLVANTA_STDCALL IsMainSetup(void);

/*
 * Optional: reports of the plug-in's jobs (a document being printed, for the print plug-in), so
 * that the host can show what happens with them. A host that wants them looks up
 * SetJobReportProc after loading the plug-in and calls it once, before the first Init, with a
 * procedure that stays valid for as long as the plug-in is loaded (SetJobReportProc(NULL) stops
 * the reports). A host that does not look for the export gets no reports, and a plug-in without
 * it is hosted as before.
 *
 * A job is reported when it begins (SOLVANTA_JOB_BEGUN) and once more when it ends: printed,
 * failed (Reason says why) or cancelled (by its sender, or because its channel or its browser
 * went away or the plug-in finished). The procedure may be called on any thread of the plug-in,
 * also from inside Finish; the report and its strings are valid for the call only, so the host
 * copies what it keeps and does no more there than hand it to its own thread.
 */
#define SOLVANTA_JOB_BEGUN 1
#define SOLVANTA_JOB_PRINTED 2
#define SOLVANTA_JOB_FAILED 3
#define SOLVANTA_JOB_CANCELLED 4

typedef struct TSolvantaJobReport {
  /* sizeof(TSolvantaJobReport) as the plug-in was built: fields added later go at the end, and a
   * host reads only the fields that the size covers. */
  int32_t Size;
  int32_t Event;                  /* SOLVANTA_JOB_... */
  const solvanta_char16* JobId;   /* unique while the job is open (the print plug-in: its GUID) */
  const solvanta_char16* Title;   /* the document's title; empty when it has none */
  const solvanta_char16* Printer; /* the printer it goes to */
  const solvanta_char16* Reason;  /* why it failed (as its sender was told) or was cancelled */
  int64_t Bytes;                  /* bytes of the document so far; -1 when not known */
  int32_t Pages;                  /* pages; 0 when not known */
  int32_t SpoolerJob;             /* the printing system's job number; 0 when not known */
} TSolvantaJobReport;

typedef void(SOLVANTA_STDCALL* TJobReportProc)(const TSolvantaJobReport* report);
typedef void(SOLVANTA_STDCALL* TSetJobReportProcProc)(TJobReportProc proc);

SOLVANTA_EXPORT void SOLVANTA_STDCALL SetJobReportProc(TJobReportProc proc);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SOLVANTA_PLUGIN_H */
