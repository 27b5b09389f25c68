/*
 * Decides whether a connection may use the Agent and keeps the allowed and denied origins that
 * decide it. A parsed handshake head with an Origin goes from JudgeHandshake to JudgePage, one
 * without to JudgeProgram, and the answer is a decision with the HTTP status of a refusal. An
 * unknown origin may set off a prompt and is refused at once; Answered files the reply later in
 * FLists and in the store, where the next attempt finds it. Origins are compared as plain text, so
 * JudgePage, SetAllowedOrigins and SplitOriginList normalise them first. Nothing here takes a
 * lock.
 */
#include "agent/access_policy.h"

#include "agent/agent_secret.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/translate.h"

#include <algorithm>

namespace pylox {

namespace {

// Causes remembered by the log throttle; beyond this, the ones not logged lately are forgotten.
constexpr std::size_t MAX_THROTTLED_CAUSES = 256;
// A page that retries quickly is judged from the lists in memory; the store is read again once
// this much time has passed.
constexpr std::chrono::seconds RELOAD_INTERVAL{1};

// ASCII letters only and independent of the C locale, so the same origin gets the same form on
// every machine.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The result points into the caller's text and lives no longer than that text does.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Upper-case letters are missing because NormalizedOrigin lowers its text first. "@", "/", "?" and
// ":" are missing so that the host scan stops at them.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '.' || c == '-' || c == '_' || c == '~' ||
         c == '%';
}

// What a peer sent, fit for one log line: printable characters only, not too long.
std::string Printable(std::string_view text) {
  std::string out;
  // A line break becomes "?", so a peer cannot begin a log line of its own. Each byte of a UTF-8
  // character beyond ASCII becomes a "?" too.
  for (char c : text.substr(0, 100))
    out += c >= 0x20 && c < 0x7F ? c : '?';
  if (text.size() > 100) out += "...";
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void Erase(std::vector<std::string>& list, const std::string& item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

} // namespace

std::string NormalizedOrigin(std::string_view text) {
  std::string origin;
  for (char c : text)
    origin += Lower(c);
  const std::size_t separator = origin.find("://");
  if (separator == std::string::npos || separator == 0) return {};
  for (std::size_t i = 0; i < separator; ++i) {
    const char c = origin[i];
    const bool letter = c >= 'a' && c <= 'z';
    // A scheme starts with a letter; digits, "+", "-" and "." may follow it.
    if (!letter && (i == 0 || !(IsDigit(c) || c == '+' || c == '-' || c == '.'))) return {};
  }
  std::size_t at = separator + 3;
  // The brackets are skipped as a whole, since the colons inside them would otherwise be taken for
  // the start of a port.
  if (at < origin.size() && origin[at] == '[') { // an IPv6 address
    const std::size_t close = origin.find(']', at);
    if (close == std::string::npos || close == at + 1) return {};
    for (std::size_t i = at + 1; i < close; ++i) {
      const char c = origin[i];
      if (!(IsDigit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return {};
    }
    at = close + 1;
  } else {
    const std::size_t hostStart = at;
    while (at < origin.size() && IsHostChar(origin[at]))
      ++at;
    if (at == hostStart) return {};
  }
  if (at == origin.size()) return origin;
  if (origin[at] != ':') return {}; // a path, a query, user information or anything else
  const std::string_view port = std::string_view(origin).substr(at + 1);
  // A leading zero would give one port two spellings, which compare as different origins; refusing
  // it rules out port 0 as well. Five digits at most keep std::stoi within range: 99999 still
  // converts and then fails the limit of 65535.
  if (port.empty() || port.size() > 5 || port.front() == '0') return {};
  for (char c : port)
    if (!IsDigit(c)) return {};
  if (std::stoi(std::string(port)) > 65535) return {};
  return origin;
}

std::string OriginPromptText(const std::string& origin) {
  return tolvik::FillIn(tolvik::Tr("Allow %1 to use the printers of this computer?"), {origin});
}

std::vector<std::string> SplitOriginList(std::string_view text) {
  std::vector<std::string> origins;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view item = Trimmed(text.substr(0, comma));
    // Written by hand, an origin often ends with the "/" of its address; browsers send none.
    if (!item.empty() && item.back() == '/') item.remove_suffix(1);
    const std::string origin = NormalizedOrigin(item);
    // Duplicates and empty entries, as in "a,,b", are passed over silently; a warning is written
    // for text that is there but is no origin.
    if (!origin.empty() && !Contains(origins, origin)) {
      origins.push_back(origin);
    } else if (origin.empty() && !item.empty()) {
      tolvik::LogWarning("Not a web origin, left out: \"" + Printable(item) + "\"");
    }
    // Tested after the entry is handled, so that the last one, which has no comma behind it, is
    // not lost.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return origins;
}

// Needs no escaping: a normalised origin cannot contain a comma, so SplitOriginList gets the same
// entries back.
std::string JoinOriginList(const std::vector<std::string>& origins) {
  std::string text;
  for (const std::string& origin : origins)
    text += (text.empty() ? "" : ",") + origin;
  return text;
}

std::optional<THandshakeHead> ParseHandshakeHead(std::string_view head) {
  THandshakeHead result;
  bool requestLine = true;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    if (requestLine) {
      // The request line is checked for a space and no further; method and target play no part in
      // the decision.
      if (line.find(' ') == std::string_view::npos) return std::nullopt;
      requestLine = false;
      continue;
    }
    if (line.empty()) break;
    // A continued (folded) header line could carry a second value past a check.
    if (line.front() == ' ' || line.front() == '\t') return std::nullopt;
    const std::size_t colon = line.find(':');
    // One malformed header line discards the whole head; skipping the line could hide an Origin
    // from the check.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    const std::string value(Trimmed(line.substr(colon + 1)));
    // "Origin:" with nothing behind it still stores a value, the empty string. The request
    // therefore counts as a page's, and JudgePage refuses it.
    std::optional<std::string>* field = SameText(name, "Origin")          ? &result.Origin
                                        : SameText(name, "Authorization") ? &result.Authorization
                                                                          : nullptr;
    if (field == nullptr) continue;
    // The later value replaces the earlier one, which does no harm because JudgeHandshake refuses
    // an ambiguous head before it looks at either.
    if (field->has_value()) result.Ambiguous = true;
    *field = value;
  }
  if (requestLine) return std::nullopt;
  return result;
}

TAccessPolicy::TAccessPolicy() = default;
TAccessPolicy::~TAccessPolicy() = default;

// Dropping the loaded secret makes the next use read the new file.
void TAccessPolicy::SetSecretFile(std::string path) {
  FSecretFile = std::move(path);
  FSecret.reset();
}

void TAccessPolicy::LoadSecret() {
  try {
    if (FSecretFile.empty()) FSecretFile = AgentSecretFileName();
    FSecret = LoadOrCreateAgentSecret(FSecretFile);
  } catch (const std::exception& e) {
    // An empty string rather than no value: the failure counts as loaded, so later connections do
    // not try the file again, and the callers can dereference FSecret after LoadSecret.
    FSecret = std::string();
    tolvik::LogError("The Agent's secret cannot be used; connections of programs are refused: " +
                     tolvik::ExceptionText(e));
  }
}

void TAccessPolicy::SetStore(std::shared_ptr<IOriginStore> store) {
  FStore = std::move(store);
  // Forced, because the last reload may be less than a second old and have come from another
  // store.
  ReloadLists(true);
}

void TAccessPolicy::SetAsker(TOriginAsker asker) {
  FAsker = std::move(asker);
}

void TAccessPolicy::SetAllowedOrigins(const std::vector<std::string>& origins) {
  FLists.Allowed.clear();
  for (const std::string& origin : origins) {
    const std::string normal = NormalizedOrigin(origin);
    if (!normal.empty() && !Contains(FLists.Allowed, normal)) FLists.Allowed.push_back(normal);
  }
}

void TAccessPolicy::ReloadLists(bool force) {
  if (!FStore) return;
  const TClock::time_point now = Now();
  if (!force && FLastReload && now - *FLastReload < RELOAD_INTERVAL) return;
  // Noted before the attempt, so a store that fails is not tried more often than one that works.
  FLastReload = now;
  try {
    // FLists is assigned after Load has returned; when it throws, the previous lists stay whole.
    FLists = FStore->Load();
  } catch (const std::exception& e) {
    ReportRefusal("store", "The allowed origins cannot be read; the last ones known stay: " +
                               tolvik::ExceptionText(e));
  }
}

bool TAccessPolicy::JudgePeer(const platform::TSocketOwner& owner, const std::string& peer) {
  if (owner.User == platform::TSocketUser::ThisUser) return true;
  const bool other = owner.User == platform::TSocketUser::OtherUser;
  // The cause names the owner and leaves out the peer, so repeated connections of one owner share
  // a throttle entry even when their peer texts differ.
  ReportRefusal("peer " + owner.Description,
                "Refused the connection from " + peer + ": " +
                    (other ? "it belongs to another user (" : "its user cannot be told (") +
                    owner.Description + ")");
  return false;
}

TAccessDecision TAccessPolicy::JudgeHandshake(const THandshakeHead& head, const std::string& peer) {
  if (head.Ambiguous) {
    ReportRefusal("ambiguous", "Refused the connection from " + peer +
                                   ": its handshake gives Origin or Authorization twice");
    return {false, 400, {}};
  }
  // A page is judged by its origin alone: a browser never lets a page choose it.
  if (head.Origin) return JudgePage(*head.Origin, peer);
  return JudgeProgram(head.Authorization, peer);
}

// The order of the checks matters: the form of the origin first, then the allowed list, which wins
// over the denied one, and a prompt is opened after every ground for refusal has been ruled out.
TAccessDecision TAccessPolicy::JudgePage(const std::string& rawOrigin, const std::string& peer) {
  const std::string origin = NormalizedOrigin(rawOrigin);
  if (origin.empty()) {
    ReportRefusal("no origin " + Printable(rawOrigin),
                  "Refused the page of origin \"" + Printable(rawOrigin) + "\" (" + peer +
                      "): not a web origin that can be allowed");
    return {false, 403, {}};
  }
  ReloadLists(false);
  if (Contains(FLists.Allowed, origin)) return {true, 0, origin};
  if (Contains(FLists.Denied, origin)) {
    ReportRefusal("denied " + origin, "Refused the page " + origin + " (" + peer +
                                          "): the user denied it (DeniedOrigins in section [WS])");
    return {false, 403, {}};
  }
  if (!FAsker) {
    const std::string how = FStore ? FStore->HowToAllow(origin)
                                   : "add " + origin +
                                         " to AllowedOrigins in section [WS] of "
                                         "LocalServer.ini";
    ReportRefusal("unasked " + origin, "Refused the page " + origin + " (" + peer +
                                           "): it is not among the allowed origins and nobody can "
                                           "be asked here. To allow it, " +
                                           how);
    return {false, 403, {}};
  }
  // A page that keeps retrying while its question is open must not raise a second one.
  if (FOpenPrompts.count(origin) != 0) {
    ReportRefusal("asking " + origin,
                  "Refused the page " + origin + " (" + peer + ") while the user is being asked");
    return {false, 403, {}};
  }
  if (FOpenPrompts.size() >= MAX_OPEN_PROMPTS) {
    ReportRefusal("prompts", "Refused the page " + origin + " (" + peer +
                                 "): other questions to the user wait for an answer first");
    return {false, 403, {}};
  }
  // Entered before the asker runs: if an answer came at once, Answered would remove the origin
  // first and a later insert would leave it marked as being asked.
  FOpenPrompts.insert(origin);
  tolvik::LogMessage("Asking the user whether the page " + origin + " may use the Agent");
  // Refused now all the same: the connection is not held open for the answer, the page's next
  // attempt finds it.
  const std::weak_ptr<TAccessPolicy> self = weak_from_this();
  // A prompt can outlive the policy, and its answer is then dropped. weak_from_this needs the
  // policy to be owned by a shared_ptr; without one, no answer would arrive.
  FAsker(origin, [self, origin](bool allowed) {
    if (const std::shared_ptr<TAccessPolicy> policy = self.lock())
      policy->Answered(origin, allowed);
  });
  return {false, 403, {}};
}

std::string TAccessPolicy::PageProofMessage(const std::string& origin,
                                            const TPageProofRequest& request, int port) {
  if (!FSecret) LoadSecret();
  return AgentProofMessage(*FSecret, origin, request, port);
}

// Gives 401 when no token can be read from the request and 403 when the token is wrong. An
// accepted program is told from a page by the empty Origin.
TAccessDecision TAccessPolicy::JudgeProgram(const std::optional<std::string>& authorization,
                                            const std::string& peer) {
  if (!FSecret) LoadSecret();
  const std::optional<std::string> token =
      authorization ? BearerToken(*authorization) : std::nullopt;
  if (!token) {
    ReportRefusal("no secret", "Refused the connection without Origin from " + peer +
                                   ": it did not present the Agent's secret");
    return {false, 401, {}};
  }
  if (!SameSecret(*FSecret, *token)) {
    // What it presented stays out of the log: it may be a secret of something else.
    ReportRefusal("wrong secret", "Refused the connection without Origin from " + peer +
                                      ": it presented a wrong secret");
    return {false, 403, {}};
  }
  return {true, 0, {}};
}

// Taking the origin out of both lists first leaves it in exactly one of them, once, even if the
// user answered differently before.
void TAccessPolicy::Answered(const std::string& origin, bool allowed) {
  FOpenPrompts.erase(origin);
  Erase(FLists.Allowed, origin);
  Erase(FLists.Denied, origin);
  (allowed ? FLists.Allowed : FLists.Denied).push_back(origin);
  tolvik::LogMessage("The user " + std::string(allowed ? "allowed" : "denied") + " the page " +
                     origin);
  if (!FStore) return;
  try {
    FStore->Remember(origin, allowed);
    FLastReload = Now(); // what the store holds now is what is known here
  } catch (const std::exception& e) {
    tolvik::LogError(
        "The answer for " + origin +
        " could not be kept; it holds until the Agent ends: " + tolvik::ExceptionText(e));
  }
}

// The origin is not put among the denied ones: it becomes unknown again, so the page's next
// attempt can raise a new question.
void TAccessPolicy::RemoveAllowedOrigin(const std::string& origin) {
  const std::string normal = NormalizedOrigin(origin);
  if (normal.empty()) return;
  Erase(FLists.Allowed, normal);
  tolvik::LogMessage("The user no longer allows the page " + normal);
  if (FStore) {
    try {
      FStore->Forget(normal);
      FLastReload = Now();
    } catch (const std::exception& e) {
      tolvik::LogError(
          "The removal of " + normal +
          " could not be kept; it holds until the Agent ends: " + tolvik::ExceptionText(e));
    }
  }
  // Called last, when the origin has left the list: a page that reconnects while its connections
  // are being closed is no longer found there.
  if (FOnRevoked) FOnRevoked(normal);
}

// With a window of 60 seconds, a cause reported at 0, 10, 20 and 65 seconds gives two lines: the
// first at 0, the second at 65 with "refused 2 more times".
void TAccessPolicy::ReportRefusal(const std::string& cause, const std::string& text) {
  const TClock::time_point now = Now();
  const auto window = std::chrono::seconds(REFUSAL_LOG_SECONDS);
  auto it = FRefusals.find(cause);
  if (it != FRefusals.end() && now - it->second.Last < window) {
    ++it->second.Suppressed;
    return;
  }
  if (it == FRefusals.end()) {
    // Room is made when a new cause arrives. Entries older than the window go first; if all are
    // recent, the whole table is cleared and their counts are lost.
    if (FRefusals.size() >= MAX_THROTTLED_CAUSES) {
      std::erase_if(FRefusals,
                    [&](const auto& entry) { return now - entry.second.Last >= window; });
      if (FRefusals.size() >= MAX_THROTTLED_CAUSES) FRefusals.clear();
    }
    it = FRefusals.emplace(cause, TThrottle{}).first;
  }
  const int suppressed = it->second.Suppressed;
  // Starts a new window; the count had to be read before this line resets it.
  it->second = TThrottle{now, 0};
  tolvik::LogWarning(suppressed == 0 ? text
                                     : text + " (refused " + std::to_string(suppressed) +
                                           " more times since the last report)");
}

} // namespace pylox
