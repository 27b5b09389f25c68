/*
 * Keeps one WebSocket link to a configured address and makes it again after each loss. UpstreamUrl
 * turns an address and a session id into a target; SetTarget stores it and calls Connect, which
 * opens a plain or TLS link with what UpstreamRequest makes of the target. Connected, Received,
 * Written and Lost take the link's events and pass them to the owner's callbacks. Every loss goes
 * through Lost and Disconnected to ScheduleRetry, which calls Connect again after a growing delay.
 * FLink is empty between attempts, and three timers, each with a serial, drive the retry, the
 * connect limit and the ping.
 */
#include "gateway/upstream.h"

#include "gateway/upstream_link.h"
#include "gateway/upstream_tls.h"
#include "platform/ini.h"
#include "platform/platform.h"
#include "runtime/log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace gateway {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

constexpr int CONNECT_TIMEOUT_MS = UPSTREAM_CONNECT_TIMEOUT_MS;
// A ping goes out this often while the link is up; a link whose previous ping found no answer is
// dropped, so a peer that vanished without closing is noticed.
constexpr int PING_INTERVAL_MS = 20000;

// --- Addresses -------------------------------------------------------------------------------

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  // strchr also finds the terminating zero of its list, so a zero character has to be excluded by
  // hand.
  return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0';
}
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
std::string LowerText(std::string text) {
  for (char& c : text)
    c = Lower(c);
  return text;
}
// Expects a character that passed IsHex; "F" gives "f" - "a" + 10 = 15.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return Lower(c) - 'a' + 10;
}

// A part of an address with the characters `extra` allowed besides unreserved ones, sub-delims
// and escapes; a letter outside ASCII is escaped, anything else refuses the address.
bool Encoded(const std::string& part, const char* extra, std::string& out) {
  static const char* const HEX = "0123456789ABCDEF";
  out.clear();
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '%') {
      if (i + 2 >= part.size() || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) return false;
      out += part.substr(i, 3);
      i += 2;
    } else if (byte >= 0x80) {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    } else if (IsUnreserved(c) || IsSubDelim(c) || std::strchr(extra, c) != nullptr) {
      out += c;
    } else {
      return false;
    }
  }
  return true;
}

// Takes raw text, unlike Encoded: a "%" is escaped as well, and "a+b&c" becomes "a%2Bb%26c".
std::string PercentEncode(const std::string& text) {
  static const char* const HEX = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (IsUnreserved(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    }
  }
  return out;
}

// A broken escape such as "%4" stays as it is, and "+" is not read as a space. "%2B" gives 2 * 16
// + 11 = 43, which is "+".
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Inside brackets just the characters are checked, not the form of the address: "[::1]" passes and
// "[]" is too short. Outside brackets a ":" is refused, so the port has to be cut off before.
bool ValidHost(const std::string& host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (std::size_t i = 1; i + 1 < host.size(); ++i)
      if (!IsHex(host[i]) && host[i] != ':' && host[i] != '.') return false;
    return true;
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) return false;
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelim(c)) {
      return false;
    }
  }
  return true;
}

} // namespace

// Contains user info and the whole query, secrets included; log lines use LoggableUrl instead.
// HasQuery keeps a bare "?" apart from no query at all.
std::string TUpstreamUrl::Text() const {
  if (!Valid()) return {};
  std::string text = Scheme + "://";
  if (!UserInfo.empty()) text += UserInfo + "@";
  text += Host;
  if (!Port.empty()) text += ":" + Port;
  text += Path;
  if (HasQuery) text += "?" + Query;
  if (HasFragment) text += "#" + Fragment;
  return text;
}

// The bare name without URL spelling: "[::1]" gives "::1", and escapes in other hosts are decoded.
std::string TUpstreamUrl::HostName() const {
  if (Host.size() > 2 && Host.front() == '[') return Host.substr(1, Host.size() - 2);
  return PercentDecode(Host);
}

std::string TUpstreamUrl::PortOrDefault() const {
  if (!Port.empty()) return Port;
  return Scheme == "wss" ? "443" : "80";
}

// The fragment stays out, since HTTP does not send it. An empty path becomes "/", so the query
// "x=1" alone gives "/?x=1".
std::string TUpstreamUrl::RequestTarget() const {
  std::string target = Path.empty() ? "/" : Path;
  if (HasQuery) target += "?" + Query;
  return target;
}

// Takes the address apart from the left: scheme, authority, then the rest. Each refusal returns a
// default TUpstreamUrl, which callers recognise by Valid(), so no half-read address gets out.
TUpstreamUrl ParseUpstreamUrl(const std::string& address) {
  const char* const SPACE = " \t\r\n\f\v";
  const std::size_t first = address.find_first_not_of(SPACE);
  if (first == std::string::npos) return {};
  const std::string text = address.substr(first, address.find_last_not_of(SPACE) - first + 1);

  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !IsAlpha(text[0])) return {};
  for (std::size_t i = 1; i < colon; ++i)
    if (!IsAlpha(text[i]) && !IsDigit(text[i]) && text[i] != '+' && text[i] != '-' &&
        text[i] != '.')
      return {};
  const std::string scheme = LowerText(text.substr(0, colon));
  // This also refuses an address without a scheme: in "localhost:8080" the part before the colon
  // reads as the scheme, and "80" stands where "//" should be.
  if (text.compare(colon + 1, 2, "//") != 0) return {}; // no authority: no host

  TUpstreamUrl url;
  // http and https are taken as other spellings of ws and wss, so later code has two schemes to
  // tell apart.
  if (scheme == "http" || scheme == "ws") {
    url.Scheme = "ws";
  } else if (scheme == "https" || scheme == "wss") {
    url.Scheme = "wss";
  } else {
    return {};
  }
  const std::size_t authorityStart = colon + 3;
  // Without a path, query or fragment the search gives npos, and min turns that into the end of
  // the text.
  const std::size_t authorityEnd = std::min(text.find_first_of("/?#", authorityStart), text.size());
  std::string authority = text.substr(authorityStart, authorityEnd - authorityStart);
  std::string rest = text.substr(authorityEnd);

  // The last "@" ends the user info. An earlier one then lies inside it and is refused by Encoded,
  // because "@" is not among the extra characters there.
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    if (!Encoded(authority.substr(0, at), ":", url.UserInfo)) return {};
    authority.erase(0, at + 1);
  }
  std::string host = authority;
  std::string port;
  // Brackets come before the search for a port, as an IPv6 address has colons of its own. In
  // "[::1]:8443" the bracket closes at 4, the port starts at 6 and the host is cut to "[::1]".
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return {};
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return {};
      port = host.substr(close + 2);
    }
    host.erase(close + 1);
  } else if (const std::size_t portColon = host.find(':'); portColon != std::string::npos) {
    port = host.substr(portColon + 1);
    host.erase(portColon);
  }
  if (!ValidHost(host)) return {};
  // At most five digits keep stoi from throwing: the largest value it can meet is 99999. An empty
  // port, as in "host:", passes and means the scheme's default.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) return {};
  if (!port.empty() && std::stoi(port) > 65535) return {};
  url.Host = LowerText(host);
  url.Port = port;

  // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to the
  // fragment: "/a#b?c" has the path "/a" and no query.
  const std::size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    url.HasFragment = true;
    if (!Encoded(rest.substr(hash + 1), ":@/?", url.Fragment)) return {};
    rest.erase(hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string::npos) {
    url.HasQuery = true;
    if (!Encoded(rest.substr(question + 1), ":@/?", url.Query)) return {};
    rest.erase(question);
  }
  if (!Encoded(rest, ":@/", url.Path)) return {};
  return url;
}

TUpstreamUrl UpstreamUrl(const std::string& address, const std::string& sessionId) {
  TUpstreamUrl url = ParseUpstreamUrl(address);
  if (!url.Valid()) return url;
  // Encoded here, every reserved character included: a "+" or "&" in a session id must reach the
  // gateway as itself.
  const std::string item = "sessionid=" + PercentEncode(sessionId);
  url.Query = url.Query.empty() ? item : url.Query + "&" + item;
  url.HasQuery = true;
  return url;
}

// User info, query and fragment are left out, as they can carry secrets; a part added here ends up
// in the log.
std::string LoggableUrl(const TUpstreamUrl& url) {
  if (!url.Valid()) return {};
  return url.Scheme + "://" + url.Host + (url.Port.empty() ? "" : ":" + url.Port) + url.Path;
}

TUpstreamRequest UpstreamRequest(const TUpstreamUrl& target) {
  // The encoded query is taken apart by hand: the other items go on exactly as they were
  // encoded (a session id's "+" or "&" stays escaped).
  TUpstreamRequest request;
  request.Url = target;
  std::string kept;
  std::string secret;
  std::size_t start = 0;
  // "<=" lets the loop also meet an empty piece at the end, which is skipped; start then passes
  // the size and the loop ends. "a=1&&b=2" is kept as "a=1&b=2".
  while (start <= target.Query.size()) {
    std::size_t end = target.Query.find('&', start);
    if (end == std::string::npos) end = target.Query.size();
    const std::string item = target.Query.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const std::size_t equals = item.find('=');
    // The name is decoded and lower-cased before the comparison, so a secret spelled with escapes
    // or capitals is taken out of the query too. With several secrets the last one counts.
    const std::string name = LowerText(PercentDecode(item.substr(0, equals)));
    if (name == AGENT_SECRET_QUERY_ITEM || name == SESSION_SECRET_QUERY_ITEM) {
      secret = equals == std::string::npos ? std::string() : PercentDecode(item.substr(equals + 1));
    } else {
      kept += (kept.empty() ? "" : "&") + item;
    }
  }
  request.Url.Query = kept;
  request.Url.HasQuery = !kept.empty(); // no "?" left behind
  // A secret with a line break or another control character would break the header open: it
  // is not sent, and the server refuses the link as one without a secret.
  const bool printable = std::all_of(secret.begin(), secret.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  });
  if (!secret.empty() && printable) request.Authorization = "Bearer " + secret;
  return request;
}

// True with cas empty means that no private authorities are set; false means that a file is named
// but cannot be used. A relative cafile is put straight behind folder, so folder must end with a
// path delimiter.
bool LoadPrivateCas(const std::string& folder, TCertificates& cas, std::string& error) {
  cas.clear();
  platform::TIniFile ini;
  ini.SetUnicode(true);
  const std::string settings = folder + GW_CONNECTOR_SETTINGS_FILE;
  if (ini.LoadFile(settings.c_str()) < 0) return true; // no settings: the system's store alone
  const char* named = ini.GetValue("Upstream", "cafile", nullptr);
  if (named == nullptr || *named == '\0') return true;
  std::string path = named;
  // Absolute: from the root, with a drive letter, or (on Windows) a "\\server\share" path.
  if (path.front() != '/' && path.front() != PLATFORM_PATH_DELIMITER &&
      !(path.size() > 2 && path[1] == ':'))
    path = folder + path;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = settings + ": cafile " + path + " cannot be read: " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[16384];
  std::size_t got = 0;
  // A certificate file is small; one larger than this is no file of authorities.
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0 && text.size() < (16u << 20))
    text.append(buffer, got);
  // fread returns 0 at the end as well as on an error; ferror tells them apart and has to be asked
  // before fclose.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    error = settings + ": cafile " + path + " cannot be read";
    return false;
  }
  cas = PemCertificates(text);
  if (cas.empty()) {
    error = settings + ": cafile " + path + " holds no PEM certificate";
    return false;
  }
  return true;
}

// --- TUpstream -------------------------------------------------------------------------------

TUpstream::TUpstream(net::io_context& io)
    : FIo(io), FAlive(std::make_shared<char>(0)), FRetry(io), FConnectWatch(io), FPing(io) {}

// The callbacks are cleared first, so that closing the link cannot call into an owner that is
// itself being destroyed.
TUpstream::~TUpstream() {
  OnLinkUp = nullptr;
  OnLinkDown = nullptr;
  OnPacket = nullptr;
  OnBytesWritten = nullptr;
  FStopped = true;
  if (FLink) {
    FLink->Detach();
    FLink->Abort();
  }
  FAlive.reset(); // timers' handlers still queued find nothing to call
}

template <class TAction>
void TUpstream::StartTimer(net::steady_timer& timer, unsigned& serial, int ms, TAction action) {
  // Each start takes a new number and the handler keeps its own copy. If a timer is started again
  // as 5 while the handler of 4 is already queued, that handler sees 5 and returns.
  const unsigned mine = ++serial;
  timer.expires_after(std::chrono::milliseconds(ms));
  // A timer cancelled after it expired still runs its handler: the serial tells.
  timer.async_wait([alive = std::weak_ptr<char>(FAlive), &serial, mine,
                    action = std::move(action)](const error_code& ec) {
    // alive is tested before serial, because serial is a reference into the TUpstream and must not
    // be read once that is gone.
    if (ec || alive.expired() || serial != mine) return;
    action();
  });
}

void TUpstream::CancelTimer(net::steady_timer& timer, unsigned& serial) {
  ++serial;
  timer.cancel();
}

void TUpstream::SetTarget(const TUpstreamUrl& url) {
  // The same target again changes nothing, so a working link or a waiting retry goes on.
  if (url == FTarget || FStopped) return;
  tolvik::LogMessage("Upstream target: " + LoggableUrl(url));
  FTarget = url;
  FDelay = UPSTREAM_RETRY_FIRST_MS;
  // Drop ends in ScheduleRetry, so the retry is cancelled after it, not before. An invalid target
  // gets no further than this: Connect returns at once and the upstream stays offline.
  if (FLink) Drop();
  CancelTimer(FRetry, FRetrySerial);
  // Cancelling the timer does not clear this flag; left set, it would make ScheduleRetry return
  // early from then on, with no timer running.
  FRetryPending = false;
  Connect();
}

// Nothing is queued while the link is down: false means that the packet is gone and the caller has
// to deal with it.
bool TUpstream::Send(std::string packet) {
  if (!FUp || !FLink) return false;
  FLink->Send(std::move(packet));
  return true;
}

void TUpstream::Stop() {
  // Set before Drop, whose ScheduleRetry would otherwise start a new attempt. OnLinkDown is still
  // called if the link was up, and later calls of SetTarget do nothing.
  FStopped = true;
  CancelTimer(FRetry, FRetrySerial);
  FRetryPending = false;
  CancelTimer(FConnectWatch, FWatchSerial);
  CancelTimer(FPing, FPingSerial);
  if (FLink) Drop();
}

void TUpstream::SetPrivateCas(TCertificates cas) {
  FPrivateCas = std::move(cas);
  FTls.reset(); // made again with them at the next wss attempt
}

const std::shared_ptr<TSecureLinks>& TUpstream::Tls() {
  // Made at the first wss attempt and then shared by later ones, until SetPrivateCas clears it.
  // Plain ws targets do without it.
  if (!FTls) FTls = MakeSecureLinks(FPrivateCas);
  return FTls;
}

void TUpstream::Connect() {
  // FLink is set from here until Lost takes it away, so a second call during an attempt or a live
  // link does nothing.
  if (FStopped || !FTarget.Valid() || FLink) return;
  tolvik::LogMessage("Upstream: connecting to " + LoggableUrl(FTarget));
  if (FTarget.Scheme == "wss") {
    FLink = MakeSecureLink(this, FIo, Tls());
  } else {
    FLink = std::make_shared<TBeastLink<TPlainWs>>(this, FIo);
  }
  // Started before Open, so that the limit covers the whole attempt. Connected and Disconnected
  // both cancel it.
  StartTimer(FConnectWatch, FWatchSerial, CONNECT_TIMEOUT_MS, [this] {
    tolvik::LogWarning("Upstream: connection attempt timed out");
    Drop();
  });
  FLink->Open(UpstreamRequest(FTarget));
}

void TUpstream::Connected() {
  CancelTimer(FConnectWatch, FWatchSerial);
  FDelay = UPSTREAM_RETRY_FIRST_MS;
  FLoggedErrors.clear();
  FUp = true;
  ++FConnectionNumber;
  // The previous link may have ended with a ping unanswered; kept, the flag would drop the new
  // link at its first tick.
  FPingPending = false;
  StartTimer(FPing, FPingSerial, PING_INTERVAL_MS, [this] { PingTick(); });
  tolvik::LogMessageFmt("Upstream: link %d up", FConnectionNumber);
  // Called last, when FUp is already true, so the owner can call Send from inside it.
  if (OnLinkUp) OnLinkUp();
}

void TUpstream::PingTick() {
  // The first ping goes out 20 s after the link is up; if the flag is still set at 40 s, the link
  // is dropped.
  if (FPingPending) {
    tolvik::LogWarning("Upstream: no answer to the last ping, dropping the link");
    Drop();
    return;
  }
  FPingPending = true;
  if (FLink) FLink->Ping();
  StartTimer(FPing, FPingSerial, PING_INTERVAL_MS, [this] { PingTick(); });
}

void TUpstream::Lost(const std::string& reason, bool tooBig) {
  if (!reason.empty()) Warn(reason);
  if (FLink) {
    // FLink is emptied first, so a later Connect is not blocked, and the local pointer keeps the
    // link alive until both calls are done. Detach comes before Abort, so that an abort is not
    // reported back as another loss.
    std::shared_ptr<TLink> link = std::move(FLink);
    link->Detach();
    link->Abort();
  }
  Disconnected(tooBig);
}

void TUpstream::Drop() {
  Lost({}, false);
}

void TUpstream::Received(const std::string& message) {
  if (OnPacket) OnPacket(message);
}

void TUpstream::Written(std::size_t bytes) {
  if (OnBytesWritten) OnBytesWritten(bytes);
}

void TUpstream::Disconnected(bool tooBig) {
  CancelTimer(FConnectWatch, FWatchSerial);
  CancelTimer(FPing, FPingSerial);
  // An attempt that never came up skips this block, so OnLinkDown follows an earlier OnLinkUp. FUp
  // is cleared before the call, so Send fails from inside it.
  if (FUp) {
    FUp = false;
    if (tooBig)
      tolvik::LogWarning(tolvik::Format(
          "Upstream: a message over %llu bytes came down link %d; the link is closed",
          static_cast<unsigned long long>(UPSTREAM_MESSAGE_LIMIT), FConnectionNumber));
    tolvik::LogMessageFmt("Upstream: link %d down", FConnectionNumber);
    if (OnLinkDown) OnLinkDown();
  }
  // If OnLinkDown has already set a new target, the retry finds FLink set in Connect and does
  // nothing.
  ScheduleRetry();
}

void TUpstream::Warn(const std::string& text) {
  // A target that stays unreachable fails the same way every few seconds: once is news, until
  // the link has been up again.
  if (FLoggedErrors.count(text) > 0) return;
  // At most 16 texts are remembered, so varying messages cannot grow the set without end; further
  // new ones are logged each time.
  if (FLoggedErrors.size() < 16) FLoggedErrors.insert(text);
  tolvik::LogWarning("Upstream: " + text);
}

// One retry waits at a time. It uses the present delay, and the next is twice as long up to
// UPSTREAM_RETRY_MAX_MS; Connected and SetTarget set it back to the first.
void TUpstream::ScheduleRetry() {
  if (FStopped || !FTarget.Valid() || FRetryPending) return;
  FRetryPending = true;
  StartTimer(FRetry, FRetrySerial, FDelay, [this] {
    // Cleared before Connect, so that an attempt that fails can schedule the next one.
    FRetryPending = false;
    Connect();
  });
  FDelay = std::min(FDelay * 2, UPSTREAM_RETRY_MAX_MS);
}

} // namespace gateway
