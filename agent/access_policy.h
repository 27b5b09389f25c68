// Who may talk to the Agent. A WebSocket is not bound by the browser's same-origin rule and
// "127.0.0.1 only" stops nobody on the machine, so every connection passes two checks before its
// handshake is answered:
//   1. the peer's user: the process at the other end of the TCP connection runs as the Agent's
//      user (asked of the kernel's socket table once per connection);
//   2. the handshake's head: a browser's page (a request with an Origin) only from an origin the
//      user allowed, asked once per origin; a program (no Origin) only with the Agent's secret.
// The decisions live here, free of any WebSocket library: the server that gathers the facts
// (peer, Origin, Authorization) only asks. Everything here runs on the server's thread.
#pragma once

#include "agent/page_proof.h"
#include "platform/socket_owner.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pylox {

// At most this many prompts are open at once; pages of further unknown origins are refused
// without one until a prompt is answered (their next attempt asks).
inline constexpr std::size_t MAX_OPEN_PROMPTS = 3;
// A refusal that repeats (a page that keeps retrying, another user's flood) is logged at most
// once per this many seconds per cause.
inline constexpr int REFUSAL_LOG_SECONDS = 60;

// A web origin as browsers send it, scheme://host[:port], in lower case; empty when text is none
// ("null", a path, a query, user information, an empty host, an odd port). Origins are equal only
// when these forms are equal: no prefix, suffix or default-port matching.
std::string NormalizedOrigin(std::string_view text);

// The question put to the user about an origin.
std::string OriginPromptText(const std::string& origin);

// The origins the user answered for.
struct TOriginLists {
  std::vector<std::string> Allowed;
  std::vector<std::string> Denied;
};

// Splits a comma-separated list of origins; entries that are no origin are left out.
std::vector<std::string> SplitOriginList(std::string_view text);
std::string JoinOriginList(const std::vector<std::string>& origins);

// Where the answers are kept ("LocalServer.ini" in the Agent). Failures raise.
class IOriginStore {
public:
  virtual ~IOriginStore() = default;
  virtual TOriginLists Load() = 0;
  // The origin goes into the allowed or the denied list and out of the other one.
  virtual void Remember(const std::string& origin, bool allowed) = 0;
  // The origin leaves the allowed list.
  virtual void Forget(const std::string& origin) = 0;
  // What a user writes, and where, to allow the origin by hand (for the log when nobody can be
  // asked).
  virtual std::string HowToAllow(const std::string& origin) = 0;
};

// Asks the user whether a page of origin may use the Agent, without waiting for the answer: the
// asker calls answer once, later, on the same thread (or never, when it is gone).
using TOriginAsker =
    std::function<void(const std::string& origin, std::function<void(bool allowed)> answer)>;

// The parts of a handshake request the checks need.
struct THandshakeHead {
  std::optional<std::string> Origin;
  std::optional<std::string> Authorization;
  bool Ambiguous = false; // Origin or Authorization given more than once
};

// Reads the header lines of an HTTP request head (the request line first, up to the empty line);
// header names without regard to case. Nothing when it is not such a head.
std::optional<THandshakeHead> ParseHandshakeHead(std::string_view head);

struct TAccessDecision {
  bool Accepted = false;
  int HttpStatus = 0; // of a refusal: 400, 401 or 403
  std::string Origin; // of an accepted page (normalised); empty for a program
};

class TAccessPolicy : public std::enable_shared_from_this<TAccessPolicy> {
public:
  using TClock = std::chrono::steady_clock;

  TAccessPolicy();
  virtual ~TAccessPolicy();
  TAccessPolicy(const TAccessPolicy&) = delete;
  TAccessPolicy& operator=(const TAccessPolicy&) = delete;

  // The file of the programs' secret; read (and made when missing) at the first program
  // connection, or at once by LoadSecret. Default: AgentSecretFileName().
  void SetSecretFile(std::string path);
  // Reads or makes the secret now; a failure is logged and leaves programs refused.
  void LoadSecret();
  // Whether LoadSecret ran (the server calls it when it starts, so the file exists from then).
  bool SecretLoaded() const { return FSecret.has_value(); }
  // The answers' store; its lists are read now and again before each page is judged (at most
  // once per second). Without one the lists live in memory only.
  void SetStore(std::shared_ptr<IOriginStore> store);
  // Reads the store's lists now.
  void RefreshLists() { ReloadLists(true); }
  // Who is asked about an unknown origin; without one such a page is refused and the log says
  // what to write to allow it.
  void SetAsker(TOriginAsker asker);
  bool HasAsker() const { return static_cast<bool>(FAsker); }
  // Replaces the allowed origins (in memory; the store is not written).
  void SetAllowedOrigins(const std::vector<std::string>& origins);
  // Called with the origin the user no longer allows, so its open connections can be closed.
  void SetOnRevoked(std::function<void(const std::string& origin)> handler) {
    FOnRevoked = std::move(handler);
  }

  // Check 1, before a byte of the connection is read: only the Agent's own user passes.
  // peer names the connection in the log.
  bool JudgePeer(const platform::TSocketOwner& owner, const std::string& peer);
  // Check 2, on the complete request head.
  TAccessDecision JudgeHandshake(const THandshakeHead& head, const std::string& peer);

  // The text message that proves to a page of this (normalised, accepted) origin that it talks
  // to the Agent of this user (agent/page_proof.h); empty when the secret is not usable.
  std::string PageProofMessage(const std::string& origin, const TPageProofRequest& request,
                               int port);

  std::vector<std::string> AllowedOrigins() const { return FLists.Allowed; }
  std::vector<std::string> DeniedOrigins() const { return FLists.Denied; }
  // The user takes an allowed origin back: stored, and its connections are told to close.
  void RemoveAllowedOrigin(const std::string& origin);
  // Logs text as a warning unless the same cause was logged within REFUSAL_LOG_SECONDS; then it
  // is counted, and the count goes with the next line of that cause. For every refusal, also the
  // server's own (too many connections at once, a head too large or too slow).
  void ReportRefusal(const std::string& cause, const std::string& text);

  // Origins whose prompt is open now.
  std::vector<std::string> OpenPrompts() const {
    return {FOpenPrompts.begin(), FOpenPrompts.end()};
  }

protected:
  // The clock of the log throttle and the store reloads; tests put their own in place.
  virtual TClock::time_point Now() const { return TClock::now(); }

private:
  TAccessDecision JudgePage(const std::string& rawOrigin, const std::string& peer);
  TAccessDecision JudgeProgram(const std::optional<std::string>& authorization,
                               const std::string& peer);
  void ReloadLists(bool force);
  void Answered(const std::string& origin, bool allowed);

  std::string FSecretFile;
  std::optional<std::string> FSecret; // loaded; empty when it could not be
  std::shared_ptr<IOriginStore> FStore;
  std::optional<TClock::time_point> FLastReload;
  TOriginAsker FAsker;
  TOriginLists FLists;
  std::set<std::string> FOpenPrompts;
  std::function<void(const std::string&)> FOnRevoked;
  struct TThrottle {
    TClock::time_point Last;
    int Suppressed = 0;
  };
  std::map<std::string, TThrottle> FRefusals;
};

} // namespace pylox
