// The TCP table of the IP helper names the process that owns each socket; that process's token
// names its user, compared with the user of our own token.
//
// The table may name process 0 instead, which owns no socket of a user's program: Windows gives
// it to connections in TIME_WAIT, and wine to every socket it cannot place yet. Wine finds a
// socket's process among those that hold its descriptor, and a program is given the descriptor
// of its own socket only when it first sends or receives on it: a client that has connected but
// not yet sent its first bytes is process 0 there, and so is every listener. Such a row tells
// nothing about the user; the row of a peer whose connection is open is read again for a moment
// (a client sends at once), and a peer that stays unnamed is Unknown, never taken for ours.
#include "platform/socket_owner.h"

#include "platform/win32/winsock.h"

#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <optional>
#include <vector>

namespace platform {

namespace {

// Bytes are in network order. An IPv4 address fills the first 4 and leaves the other 12 zero;
// Family tells how many count.
struct TAddress {
  int Family = AF_UNSPEC;
  unsigned char Bytes[16] = {};
};

std::optional<TAddress> ParseAddress(const std::string& text) {
  if (!win32::StartWinsock()) return std::nullopt;
  TAddress address;
  if (::inet_pton(AF_INET, text.c_str(), address.Bytes) == 1) {
    address.Family = AF_INET;
    return address;
  }
  if (::inet_pton(AF_INET6, text.c_str(), address.Bytes) == 1) {
    address.Family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

bool IsLoopback(const TAddress& a) {
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a.Family == AF_INET) return a.Bytes[0] == 127;
  if (std::memcmp(a.Bytes, mapped, 12) == 0) return a.Bytes[12] == 127;
  return std::memcmp(a.Bytes, one, 16) == 0;
}

bool TakesLoopbackPort(int family, const unsigned char* bytes) {
  TAddress a;
  a.Family = family;
  std::memcpy(a.Bytes, bytes, family == AF_INET ? 4 : 16);
  const unsigned char zero[16] = {};
  return IsLoopback(a) || std::memcmp(bytes, zero, family == AF_INET ? 4 : 16) == 0;
}

// The table's ports are in network byte order in the low 16 bits.
std::uint16_t TablePort(DWORD port) {
  // Port 8080 is 0x1F90; a little-endian machine reads its stored bytes 1F 90 as 0x901F, and ntohs
  // turns that back into 0x1F90.
  return ::ntohs(static_cast<u_short>(port & 0xFFFF));
}

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<unsigned char> ProcessUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  // The first call is expected to fail and only reports the size needed; a size still 0 leaves the
  // SID empty.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  std::vector<unsigned char> sid;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(user);
    // User.Sid points into info, so the SID is copied out before that buffer goes. As plain bytes,
    // two SIDs can be compared with ==.
    sid.assign(bytes, bytes + ::GetLengthSid(user));
  }
  ::CloseHandle(token);
  return sid;
}

std::string SidText(std::vector<unsigned char>& sid) {
  wchar_t* text = nullptr;
  std::string result = "an unknown user";
  if (!sid.empty() && ::ConvertSidToStringSidW(sid.data(), &text)) {
    // The length -1 makes the count include the terminator, so 1 means empty text and n - 1 is the
    // length to keep.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n > 1) {
      result.assign(static_cast<std::size_t>(n - 1), '\0');
      ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), n, nullptr, nullptr);
    }
    ::LocalFree(text);
  }
  return result;
}

// The process the table names for a socket that belongs to nobody it can tell.
constexpr DWORD kNoProcess = 0;

// How long an open connection's row is read again while it names no process, the readings
// included (each one reads the whole table, which takes wine tens of milliseconds): the server
// that asks waits that long on its owner's thread. A connection that has ended is not waited for.
constexpr ULONGLONG kPeerRereadMs = 250;

TSocketOwner OwnerOfProcess(DWORD pid) {
  const std::string who = "process " + std::to_string(pid);
  if (pid == kNoProcess)
    return {TSocketUser::Unknown, "no process named for it in the TCP table"};
  if (pid == ::GetCurrentProcessId()) return {TSocketUser::ThisUser, who};
  std::vector<unsigned char> ours = ProcessUser(::GetCurrentProcess());
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // A process we may not even ask about (a service, another user's session) is not ours.
  if (process == nullptr) return {TSocketUser::OtherUser, who + " (not open to us)"};
  std::vector<unsigned char> theirs = ProcessUser(process);
  ::CloseHandle(process);
  if (theirs.empty()) return {TSocketUser::OtherUser, who + " (its user cannot be read)"};
  return {!ours.empty() && ours == theirs ? TSocketUser::ThisUser : TSocketUser::OtherUser,
          who + " of " + SidText(theirs)};
}

// The whole table of one family and class, or an empty buffer when it cannot be had.
std::vector<unsigned char> TcpTable(ULONG family, TCP_TABLE_CLASS tableClass) {
  std::vector<unsigned char> table;
  DWORD size = 0;
  // The first round passes no buffer and learns the size; later rounds fetch the table.
  // Connections opened in between can make it too small again, so the attempts are bounded at
  // five.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const DWORD result = ::GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE,
                                               family, tableClass, 0);
    if (result == NO_ERROR) return table;
    if (result != ERROR_INSUFFICIENT_BUFFER) break;
    table.resize(size); // the table may grow between the two calls: asked again
  }
  return {};
}

TSocketOwner NotKnown(std::string why) {
  return {TSocketUser::Unknown, std::move(why)};
}

// What the table says of the socket whose local end is peer and whose remote end is local.
struct TPeerRow {
  DWORD Pid = kNoProcess;
  // Worth reading again: the table could not be had, or the row is an open connection whose
  // process is not named yet. A row that is not there, or of a connection that has ended, stays
  // as it is.
  bool Pending = false;
  std::string Why;
};

template <typename TRow> TPeerRow RowOf(const TRow& row) {
  if (row.dwOwningPid != kNoProcess) return {row.dwOwningPid, false, {}};
  const bool open = row.dwState == MIB_TCP_STATE_ESTAB;
  return {kNoProcess, open,
          open ? "no process named for it in the TCP table"
               : "no process named for it in the TCP table (state " +
                     std::to_string(row.dwState) + ")"};
}

TPeerRow PeerRow(const TAddress& ours, const TAddress& theirs, const TTcpEndpoint& local,
                 const TTcpEndpoint& peer) {
  std::vector<unsigned char> table =
      TcpTable(static_cast<ULONG>(theirs.Family), TCP_TABLE_OWNER_PID_CONNECTIONS);
  if (table.empty()) return {kNoProcess, true, "the TCP table cannot be read"};
  if (theirs.Family == AF_INET) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      if (TablePort(row.dwLocalPort) == peer.Port && TablePort(row.dwRemotePort) == local.Port &&
          std::memcmp(&row.dwLocalAddr, theirs.Bytes, 4) == 0 &&
          std::memcmp(&row.dwRemoteAddr, ours.Bytes, 4) == 0)
        return RowOf(row);
    }
  } else {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
      if (TablePort(row.dwLocalPort) == peer.Port && TablePort(row.dwRemotePort) == local.Port &&
          std::memcmp(row.ucLocalAddr, theirs.Bytes, 16) == 0 &&
          std::memcmp(row.ucRemoteAddr, ours.Bytes, 16) == 0)
        return RowOf(row);
    }
  }
  return {kNoProcess, false, "no such connection in the TCP table"};
}

} // namespace

TSocketOwner LoopbackPeerOwner(const TTcpEndpoint& local, const TTcpEndpoint& peer) {
  const std::optional<TAddress> ours = ParseAddress(local.Address);
  const std::optional<TAddress> theirs = ParseAddress(peer.Address);
  if (!ours || !theirs || ours->Family != theirs->Family)
    return NotKnown("not a TCP connection between two addresses of one kind");
  if (!IsLoopback(*theirs)) return NotKnown("not a loopback connection");
  // Read again while an open connection's row names no process yet (or the table could not be
  // had): what the table says a moment later may name it, and only a named process is judged.
  const ULONGLONG until = ::GetTickCount64() + kPeerRereadMs;
  TPeerRow row = PeerRow(*ours, *theirs, local, peer);
  for (DWORD pause = 2; row.Pending && ::GetTickCount64() < until; pause *= 2) {
    ::Sleep(pause);
    row = PeerRow(*ours, *theirs, local, peer);
  }
  if (row.Pid == kNoProcess) return NotKnown(row.Why);
  return OwnerOfProcess(row.Pid);
}

// IPv4 listeners are searched first, and the IPv6 table is fetched only when none of them matched.
// The first matching row decides, even if another process listens on the same port in the other
// family.
TSocketOwner LoopbackListenerOwner(std::uint16_t port) {
  std::vector<unsigned char> table = TcpTable(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
  if (!table.empty()) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      if (TablePort(row.dwLocalPort) == port &&
          TakesLoopbackPort(AF_INET, reinterpret_cast<const unsigned char*>(&row.dwLocalAddr)))
        return OwnerOfProcess(row.dwOwningPid);
    }
  }
  table = TcpTable(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER);
  if (!table.empty()) {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
      // A listener on :: or ::1 matches here; one bound to another address of this machine does
      // not, as it gets no connections made to loopback.
      if (TablePort(row.dwLocalPort) == port && TakesLoopbackPort(AF_INET6, row.ucLocalAddr))
        return OwnerOfProcess(row.dwOwningPid);
    }
  }
  return NotKnown("nothing listens there");
}

} // namespace platform
