/*
 * Turns the raw bytes of a request into method, path, query and header fields, and answers
 * questions about them. ParseHttpHead looks for the blank line, hands the first line to
 * ParseRequestLine and splits the rest field by field; the caller's request is written only once
 * everything has passed. Field names are lowered on the way in, so Header finds nothing when asked
 * with capitals. No state survives a call: an incomplete head is parsed again from its start.
 * QueryValue works separately on a query text and is the one place here that percent-decodes.
 */
#include "gateway/server/http_request.h"

#include <cctype>

namespace gateway {

namespace {

std::string Lower(std::string_view text) {
  std::string result(text);
  // The cast matters: std::tolower is undefined for a negative value, which a plain char above
  // 0x7F can be.
  for (char& c : result)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible characters and blanks only: no control characters in a field value.
bool IsFieldValue(std::string_view text) {
  for (char c : text) {
    // A tab passes, and so does any byte from 0x80 up. A lone CR or LF inside a value fails here,
    // since lines are split at the full "\r\n" only.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseRequestLine(std::string_view line, THttpRequest& request) {
  // Splitting at the first and the last blank puts any further blank into the target, where the
  // character check below refuses it: "GET /a b HTTP/1.1" yields the target "/a b". With a single
  // blank both positions are equal and the version is missing.
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (method.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
  for (char c : method)
    if (!IsTokenChar(c)) return false;
  // Origin form only ("/path?query"): the gateway is no proxy.
  if (target.empty() || target.front() != '/') return false;
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      return false;
  request.Method = method;
  const std::size_t question = target.find('?');
  // Without a "?" the position is npos, and substr then takes the whole target as the path.
  request.Path = target.substr(0, question);
  request.Query = question == std::string_view::npos ? "" : target.substr(question + 1);
  return true;
}

} // namespace

// An absent field and one sent with an empty value look the same to the caller.
std::string THttpRequest::Header(const std::string& lowerName) const {
  const auto found = Headers.find(lowerName);
  return found == Headers.end() ? std::string() : found->second;
}

bool THttpRequest::IsWebSocketUpgrade() const {
  if (Lower(Header("upgrade")) != "websocket") return false;
  // Header returns a temporary, so the text needs a variable of its own; the view below would
  // dangle otherwise.
  const std::string tokens = Header("connection");
  std::string_view connection = tokens;
  while (!connection.empty()) {
    const std::size_t comma = connection.find(',');
    // "keep-alive, Upgrade" is compared as "keep-alive" and then, trimmed and lowered, as
    // "upgrade", which matches.
    if (Lower(Trim(connection.substr(0, comma))) == "upgrade") return true;
    if (comma == std::string_view::npos) break;
    connection.remove_prefix(comma + 1);
  }
  return false;
}

THeadResult ParseHttpHead(std::string_view data, THttpRequest& request) {
  const std::size_t end = data.find("\r\n\r\n");
  // Once the limit is reached without a blank line, no further bytes could bring the head within
  // it, so waiting would be pointless.
  if (end == std::string_view::npos)
    return data.size() < HTTP_MAX_HEAD_BYTES ? THeadResult::Incomplete : THeadResult::Bad;
  if (end + 4 > HTTP_MAX_HEAD_BYTES) return THeadResult::Bad;
  // Keeps the "\r\n" of the last line but not the blank line. Each line in head therefore ends in
  // "\r\n", and the searches below cannot come back with npos.
  std::string_view head = data.substr(0, end + 2);

  THttpRequest result;
  std::size_t lineEnd = head.find("\r\n");
  if (!ParseRequestLine(head.substr(0, lineEnd), result)) return THeadResult::Bad;
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return THeadResult::Bad;
    // The name is not trimmed: "Host : x" and a continuation line starting with a blank are both
    // refused, because a blank is no token character.
    const std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!IsTokenChar(c)) return THeadResult::Bad;
    const std::string_view value = Trim(line.substr(colon + 1));
    if (!IsFieldValue(value)) return THeadResult::Bad;
    // emplace leaves an existing entry alone; assigning through [] would let the last of several
    // equal fields win.
    result.Headers.emplace(Lower(name), std::string(value));
  }
  request = std::move(result);
  return THeadResult::Complete;
}

std::string QueryValue(std::string_view query, std::string_view key, bool* found) {
  if (found != nullptr) *found = false;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const std::size_t equals = item.find('=');
    // The key is compared as sent, before any decoding. An item without "=" is matched by its
    // whole text and counts as found with an empty value.
    if (item.substr(0, equals) == key) {
      if (found != nullptr) *found = true;
      const std::string_view raw =
          equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
      std::string value;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Both digits must lie within the item. "%2F" gives 2 * 16 + 15 = 47, a slash; a broken
        // escape such as "%4" or "%zz" is copied as it stands.
        const int high = raw[i] == '%' && i + 2 < raw.size() ? HexDigit(raw[i + 1]) : -1;
        const int low = high >= 0 ? HexDigit(raw[i + 2]) : -1;
        if (high >= 0 && low >= 0) {
          value += static_cast<char>(high * 16 + low);
          i += 2;
        } else {
          value += raw[i];
        }
      }
      return value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

} // namespace gateway
