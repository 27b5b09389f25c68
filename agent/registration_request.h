// The one HTTP exchange of the WebSocket connector: the registration of its listening address at
// the gateway. Behind this interface so that each system brings its own client (libcurl on Linux,
// WinHTTP on Windows) and the connector knows neither.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pylox {

struct THttpRequest {
  std::string Method = "GET"; // "GET" or "POST"
  // http or https (in any letter case); https talks TLS 1.2 or later and verifies the server's
  // certificate and name.
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body; // sent with a POST
  int ConnectTimeoutMs = 2000;
  // The whole exchange, redirects included: a server that accepts and never answers holds the
  // calling thread no longer than this.
  int TimeoutMs = 10000;
};

struct THttpResponse {
  int Status = 0;
  std::string Body;
};

// Largest response body kept; the rest is read and dropped.
inline constexpr std::size_t MAX_RESPONSE_BODY_BYTES = 64 * 1024;

class IRegistrationRequest {
public:
  virtual ~IRegistrationRequest() = default;
  // One exchange, redirects followed (to http and https only), cookies kept for its length.
  // Raises with the reason when there is no answer: no connection, a time-out, a certificate
  // that does not verify. An error status is an answer; the caller judges it.
  virtual THttpResponse Send(const THttpRequest& request) = 0;
};

// The system's client.
std::unique_ptr<IRegistrationRequest> MakeRegistrationRequest();

} // namespace pylox
