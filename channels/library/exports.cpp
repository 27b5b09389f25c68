// The export table of the channel library. Each export resolves the manager handle, logs, and
// hands the work to the manager or the connector registry. No exception leaves an export: every
// one is caught, logged, and answered with a negative result (see the public header).
#include "channels/channels.h"
#include "channels/connector.h"
#include "channels/connector_registry.h"
#include "runtime/log.h"
#include "runtime/unicode.h"
#include "solvanta/channels.h"

using namespace pylox;
using tolvik::LogMessageFmt;

namespace {

// A manager held by a counted reference, for an export that may wait without bound.
struct TCountedManagerRef {
  explicit TCountedManagerRef(VC_HANDLE handle) : Mgr(TChannelMgr::Find(handle)) {}
  explicit operator bool() const { return Mgr != nullptr; }
  TChannelMgr& operator*() const { return *Mgr; }
  std::shared_ptr<TChannelMgr> Mgr;
};

// Runs one export body: "ChannelMgr:%u $%.8x", the handle resolved (-1 if it names no live
// manager), the body, "Result:%d". failure is the result when the body raises. The manager is held
// by a TManagerRef unless the export says otherwise.
template <typename Ref = TManagerRef, typename Body>
int32_t WithManager(const char* exportName, VC_HANDLE handle, int32_t failure, Body body) {
  try {
    auto scope = tolvik::LogNamedScope("Solvanta.Channels", exportName);
    // Every packet written passes here: while logging is off, the entries cost only this test.
    const bool logging = tolvik::LoggingEnabled();
    if (logging) LogMessageFmt("ChannelMgr:%u $%.8x", handle, handle);
    int32_t result = VC_RESULT_NO_MANAGER;
    if (Ref mgr{handle}) {
      try {
        result = body(*mgr);
      } catch (...) {
        tolvik::LogException(exportName);
        result = failure;
      }
    }
    if (logging) LogMessageFmt("Result:%d", result);
    return result;
  } catch (...) {
    return failure;
  }
}

} // namespace

extern "C" {

SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelInit(VC_HANDLE* AChannelMgr, int32_t AFlags,
                                                            TChannelInitEvent AChannelInitEvent,
                                                            const solvanta_char16* ASourceId,
                                                            const solvanta_char16* ASessionData) {
  try {
    auto scope = tolvik::LogNamedScope("Solvanta.Channels", "VirtualChannelInit");
    if (AChannelMgr == nullptr) {
      tolvik::LogError("VirtualChannelInit: no address for the manager handle");
      return VC_RESULT_NO_MANAGER;
    }
    *AChannelMgr = 0;
    std::shared_ptr<TChannelMgr> mgr =
        TChannelMgr::Create(tolvik::Utf16ToUtf8(ASourceId), tolvik::Utf16ToUtf8(ASessionData));
    *AChannelMgr = mgr->Handle();
    try {
      mgr->SetChannelInitEvent(AChannelInitEvent);
      const bool clientMode = (AFlags & 1) != 0;
      mgr->SetClientMode(clientMode);
      if (clientMode) GetChannelsConnectorMgr().RegisterChannelMgr(*mgr);
    } catch (...) {
      // The manager exists whatever happened here; its connection state arrives through events.
      tolvik::LogException("VirtualChannelInit");
    }
    LogMessageFmt("ChannelMgr:%u $%.8x", mgr->Handle(), mgr->Handle());
    return VC_RESULT_OK;
  } catch (...) {
    tolvik::LogException("VirtualChannelInit");
    return VC_RESULT_NO_MANAGER;
  }
}

SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelFinish(VC_HANDLE AChannelMgr) {
  return WithManager("VirtualChannelFinish", AChannelMgr, VC_RESULT_NO_MANAGER,
                     [](TChannelMgr& mgr) {
                       GetChannelsConnectorMgr().UnregisterChannelMgr(mgr);
                       mgr.Destroy();
                       return VC_RESULT_OK;
                     });
}

SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelOpen(VC_HANDLE AChannelMgr,
                                                            const solvanta_char16* AName,
                                                            TChannelOpenEvent AChannelOpenEvent) {
  return WithManager("VirtualChannelOpen", AChannelMgr, VC_RESULT_NO_MANAGER,
                     [&](TChannelMgr& mgr) { return mgr.Open(AName, AChannelOpenEvent); });
}

SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelClose(VC_HANDLE AChannelMgr,
                                                             int32_t AHandle) {
  return WithManager("VirtualChannelClose", AChannelMgr, VC_RESULT_NO_MANAGER,
                     [&](TChannelMgr& mgr) { return mgr.Close(AHandle); });
}

SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelRead(VC_HANDLE AChannelMgr, int32_t AHandle,
                                                            int32_t ATimeout, void* ABuffer,
                                                            int32_t ABufferSize) {
  // A read may wait without limit: not inside a read section.
  return WithManager<TCountedManagerRef>(
      "VirtualChannelRead", AChannelMgr, VC_RESULT_NOT_LINKED,
      [&](TChannelMgr& mgr) { return mgr.Read(AHandle, ATimeout, ABuffer, ABufferSize); });
}

SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelWrite(VC_HANDLE AChannelMgr, int32_t AHandle,
                                                             const void* ABuffer,
                                                             int32_t ABufferSize) {
  return WithManager("VirtualChannelWrite", AChannelMgr, VC_RESULT_NO_MANAGER,
                     [&](TChannelMgr& mgr) { return mgr.Write(AHandle, ABuffer, ABufferSize); });
}

SOLVANTA_EXPORT int32_t SOLVANTA_STDCALL VirtualChannelSetTunnel(VC_HANDLE AChannelMgr,
                                                                 TReadWriteCallback AWriteProc,
                                                                 TReadWriteCallback* AReadProc) {
  try {
    auto scope = tolvik::LogNamedScope("Solvanta.Channels", "VirtualChannelSetTunnel");
    int32_t result = VC_RESULT_OK;
    if (AChannelMgr == 0) {
      SetTunnelWriteProc(AWriteProc);
    } else if (std::shared_ptr<TChannelMgr> mgr = TChannelMgr::Find(AChannelMgr)) {
      mgr->SetWriteProc(AWriteProc);
    } else {
      result = VC_RESULT_NO_MANAGER;
    }
    if (AReadProc != nullptr) *AReadProc = ReadCallback;
    LogMessageFmt("Result:%d", result);
    return result;
  } catch (...) {
    return VC_RESULT_NO_MANAGER;
  }
}

} // extern "C"
