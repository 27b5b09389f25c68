// What both raw print benchmarks say to the print plug-in and hear from it (the Linux module in
// this process, the Windows DLL under wine): the channel library's tunnel, which collects the
// plug-in's replies and the channel it opens, and one raw job's requests, made beforehand as lp's
// file is, so that a job's time is the plug-in's, the library's and the printing system's work.
#pragma once

#include "channels/common.h"
#include "print/messages.h"
#include "solvanta/plugin.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace raw_bench {

using solvanta::print::TBytes;

inline constexpr std::size_t kPiece = 64 * 1024;
inline const std::string kGuid = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";

// What the plug-in wrote to the tunnel: its replies, and the channels it opened.
inline std::vector<TBytes> GReplies;
inline std::vector<pylox::TFSChannelData> GOpened;

inline std::int32_t SOLVANTA_STDCALL TunnelWrite(VC_HANDLE mgr, const void* buffer,
                                                 std::int32_t len) {
  auto packet = pylox::DecodePacket(buffer, static_cast<std::size_t>(len));
  if (packet.Cmd == VC_CMD_DATA) GReplies.push_back(packet.Data);
  if (packet.Cmd == VC_CMD_OPEN && packet.Name == "print") {
    packet.MgrHandle = mgr;
    GOpened.push_back(packet);
  }
  return 0;
}

// A request to the channel "print" of manager as the channel library's tunnel delivers it.
inline TBytes Packet(VC_HANDLE manager, std::uint32_t cmd, const TBytes& data) {
  pylox::TFSChannelData packet;
  packet.SourceId = pylox::GetProcessIdString();
  packet.Name = "print";
  packet.MgrHandle = manager;
  packet.PacketNumber = 1;
  packet.Origin = pylox::oriClient;
  packet.Cmd = cmd;
  packet.Data = data;
  return pylox::EncodePacket(packet);
}

// One raw job of data on printer: BEGIN_DOC, PRINT requests of up to kPiece bytes, END_DOC.
struct TRawJob {
  TBytes Begin;
  std::vector<TBytes> Pieces;
  TBytes End;
};

inline TRawJob MakeRawJob(VC_HANDLE manager, const std::string& printer, const TBytes& data) {
  using namespace solvanta::print;
  TRawJob job;
  job.Begin = Packet(manager, VC_CMD_DATA,
                     Encode(TPrintChannelMsgPrintActionData{MSG_TYPE_PRINT_ACTION_DATA,
                                                            ACTION_BEGIN_DOC, kGuid,
                                                            PRINT_TYPE_RAW, printer, "bench"}));
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    const std::size_t size = std::min(kPiece, data.size() - at);
    TPrintChannelMsgPrintActionRawData piece{
        MSG_TYPE_PRINT_RAW_DATA, ACTION_PRINT, kGuid, static_cast<std::int32_t>(size), {}};
    piece.RawData.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                         data.begin() + static_cast<std::ptrdiff_t>(at + size));
    job.Pieces.push_back(Packet(manager, VC_CMD_DATA, Encode(piece)));
  }
  job.End = Packet(manager, VC_CMD_DATA,
                   Encode(TPrintChannelMsgPrintAction{MSG_TYPE_PRINT_ACTION, ACTION_END_DOC,
                                                      kGuid}));
  return job;
}

} // namespace raw_bench
