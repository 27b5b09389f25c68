// The head of one HTTP/1.1 request as the gateway reads it: request line and header fields, with
// bounds on its size, so that a peer can neither grow the gateway's memory nor hide a field behind
// an odd spelling. The body of a request is never read: the gateway serves GET only.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace gateway {

// A head longer than this is refused; real browsers send a few hundred bytes.
constexpr std::size_t HTTP_MAX_HEAD_BYTES = 8192;

struct THttpRequest {
  std::string Method;
  std::string Path;  // the target up to "?", percent-encoding left as sent
  std::string Query; // after "?", without it; empty when there is none
  // Field names in lower case. A repeated field keeps its first value: a second Host or Origin
  // must not override the one that was checked.
  std::map<std::string, std::string> Headers;

  std::string Header(const std::string& lowerName) const;
  // "Upgrade: websocket" (any case) with "Connection" naming "upgrade" among its tokens.
  bool IsWebSocketUpgrade() const;
};

enum class THeadResult { Incomplete, Bad, Complete };

// Reads the head at the start of data. Complete fills request; Incomplete means more bytes are
// needed (and data is still within HTTP_MAX_HEAD_BYTES); Bad is anything else, an over-long head
// included.
THeadResult ParseHttpHead(std::string_view data, THttpRequest& request);

// The value of one query item, percent-decoded ("+" stays "+"); found is false when the key is
// absent. The first item of a repeated key counts.
std::string QueryValue(std::string_view query, std::string_view key, bool* found = nullptr);

} // namespace gateway
