// The Agent's proof to a page that it is the user's own Agent and not some other program that
// took the port first. Each allowed origin O has a key of its own, derived from the Agent's secret
// and never stored:
//   K(O)  = HMAC-SHA256(secret bytes, "solvanta-page-key\n" + O)
//   proof = HMAC-SHA256(K(O), "solvanta-agent\n" + nonce + "\n" + port)
// The secret bytes are the 32 bytes its 64 hexadecimal digits write; O is the page's origin as
// the Agent let it in (lower case, scheme://host[:port]); nonce is the page's 32 hexadecimal
// digits as sent; port the Agent's listening port in decimal. A page that asked with
// "?nonce=<32 hex>" gets, before any packet, the text message
//   {"type":"agent","proof":"<64 hex>"}
// with ,"key":"<64 hex K(O)>" added when it also asked "&key=1" (it keeps no key yet). A
// connection without a nonce (a program, the gateway connector's direct link) gets no such message.
// Free of any WebSocket library: the server passes the request's query and the facts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pylox {

inline constexpr std::size_t PAGE_NONCE_DIGITS = 32;

// What a page asked for in its request's query.
struct TPageProofRequest {
  std::string Nonce;
  bool WantsKey = false;
};

struct TPageProofQuery {
  bool Valid = true;                         // false: a nonce or key item that is not well formed
  std::optional<TPageProofRequest> Request;  // nothing: no nonce at all
};

// Reads the items "nonce" and "key" of a URL query (without the "?"). A nonce must be exactly 32
// hexadecimal digits, given once; "key" must be "1", given once, and only beside a nonce. Other
// items are left alone.
TPageProofQuery ParsePageProofQuery(std::string_view query);

// The query of a request target ("/path?query"); empty when it has none.
std::string_view RequestTargetQuery(std::string_view target);

// K(O) as 64 lower-case hexadecimal digits; empty when secretHex is not 64 hexadecimal digits.
std::string PageKeyHex(std::string_view secretHex, std::string_view origin);

// The proof under a key given as 64 hexadecimal digits; empty when keyHex is not such a key.
std::string AgentProofHex(std::string_view keyHex, std::string_view nonce, int port);

// The whole text message for the page; empty when the secret is unusable.
std::string AgentProofMessage(std::string_view secretHex, std::string_view origin,
                              const TPageProofRequest& request, int port);

} // namespace pylox
