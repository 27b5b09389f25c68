// The address the upstream link derives from an application's gateway address, and the secret it
// takes out of it. No I/O: built and run on both systems.
#include "gateway/upstream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using gateway::UpstreamUrl;

TEST(UpstreamUrl, TurnsGatewayAddressesIntoWebSocketAddresses) {
  struct TCase {
    const char* Address;
    const char* Session;
    const char* Expected; // "" for refused
  };
  const TCase cases[] = {
      {"http://gw.example/relay", "42", "ws://gw.example/relay?sessionid=42"},
      {"HTTPS://gw.example:8443/", "42", "wss://gw.example:8443/?sessionid=42"},
      {"ws://127.0.0.1:6588", "7", "ws://127.0.0.1:6588?sessionid=7"},
      {"wss://gw.example/x?tenant=a", "7", "wss://gw.example/x?tenant=a&sessionid=7"},
      {"  http://gw.example/  ", "s", "ws://gw.example/?sessionid=s"},
      {"http://gw.example/", "a b+c&d=/é", "ws://gw.example/?sessionid=a%20b%2Bc%26d%3D%2F%C3%A9"},
      {"http://[::1]:7/", "1", "ws://[::1]:7/?sessionid=1"},
      {"ftp://gw.example/", "1", ""},
      {"http://gw example/", "1", ""},
      {"http://gw.example:99999/", "1", ""},
      {"http://gw.example:8x/", "1", ""},
      {"http://[::1/", "1", ""},
      {"http://gw.example/a b", "1", ""},
      {"http://gw.example/%zz", "1", ""},
      {"gw.example:80", "1", ""},
      {"http:///nohost", "1", ""},
      {"", "1", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Address);
    const gateway::TUpstreamUrl url = UpstreamUrl(c.Address, c.Session);
    EXPECT_EQ(url.Text(), c.Expected);
  }
}

TEST(UpstreamUrl, AnAgentSecretGoesAsHeaderNeverInTheAddress) {
  struct TCase {
    const char* Address;
    const char* Url;    // the address the link opens
    const char* Header; // its Authorization header ("" for none)
  };
  const TCase cases[] = {
      {"ws://127.0.0.1:6588/?agentsecret=00ff", "ws://127.0.0.1:6588/?sessionid=s", "Bearer 00ff"},
      {"ws://127.0.0.1:6588?x=a%26b&AgentSecret=ab&y=1",
       "ws://127.0.0.1:6588?x=a%26b&y=1&sessionid=s", "Bearer ab"},
      {"http://gw.example/relay", "ws://gw.example/relay?sessionid=s", ""},
      // The session's connector secret a gateway hands out, alone or among other items.
      {"https://gw.example/?secret=5e55", "wss://gw.example/?sessionid=s", "Bearer 5e55"},
      {"http://gw.example/r?tenant=a&Secret=9a%2Bb", "ws://gw.example/r?tenant=a&sessionid=s",
       "Bearer 9a+b"},
      // A secret with a line break would open the handshake to headers of the address's
      // choosing: it is not sent at all (and still not left in the address).
      {"ws://127.0.0.1:6588/?secret=ab%0D%0AX-Injected:%201", "ws://127.0.0.1:6588/?sessionid=s",
       ""},
      // Items whose names merely contain the word stay where they are.
      {"http://gw.example/?secretary=x&nosecret=y",
       "ws://gw.example/?secretary=x&nosecret=y&sessionid=s", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Address);
    const gateway::TUpstreamUrl target = UpstreamUrl(c.Address, "s");
    const gateway::TUpstreamRequest request = gateway::UpstreamRequest(target);
    EXPECT_EQ(request.Url.Text(), c.Url);
    EXPECT_EQ(request.Authorization, c.Header);
    const std::string logged = gateway::LoggableUrl(target);
    EXPECT_EQ(logged.find("secret="), std::string::npos) << logged;
  }
  // Without query items left, the address ends without a "?".
  EXPECT_EQ(gateway::UpstreamRequest(gateway::ParseUpstreamUrl("ws://127.0.0.1:1/?agentsecret=1"))
                .Url.Text(),
            "ws://127.0.0.1:1/");
}

TEST(UpstreamUrl, LoggedWithoutCredentialsOrQuery) {
  const gateway::TUpstreamUrl url = UpstreamUrl("https://user:secret@gw.example/r?token=abc", "42");
  const std::string logged = gateway::LoggableUrl(url);
  EXPECT_EQ(logged, "wss://gw.example/r");
}

} // namespace
