// The print core's entry: every buffer that arrives on the plug-in's channel "print" is decoded,
// answered from the printers of this machine and replied to on the same channel.
#pragma once

#include "solvanta/channels.h"

#include <cstdint>
#include <string>
#include <vector>

namespace solvanta::print {

// Handles one request and writes its reply (zero bytes for requests without a result) with
// VirtualChannelWrite on the same manager and channel. A request holds the plug-in lock while it
// runs, except while END_DOC prints a whole document (print_jobs.h). The reply of
// ACTION_SETUP_PRINTER comes when the print dialog closes (the back-end's print dialog).
void ProcessChannelData(VC_HANDLE manager, std::int32_t handle, const void* buffer,
                        std::int32_t length);
// Writes one reply on the channel (a failure is logged).
void WriteReply(VC_HANDLE manager, std::int32_t handle, const std::vector<std::uint8_t>& bytes);

// Drops every job that arrived on that manager and channel, with its document (the channel was
// unlinked). Defined with the jobs.
void PrinterAbortAllByHandle(VC_HANDLE manager, std::int32_t handle);

} // namespace solvanta::print
