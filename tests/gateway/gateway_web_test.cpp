// The gateway's pure parts: reading request heads, keeping registrations, writing the status page.
#include "gateway/server/http_request.h"
#include "gateway/server/registrations.h"
#include "gateway/server/status_page.h"

#include <gtest/gtest.h>

#include <string>

namespace gateway {
namespace {

TEST(HttpHead, ReadsRequestLineHeadersAndQuery) {
  THttpRequest request;
  // The bytes after the blank line ("body") don't stop the head from being Complete: parsing ends
  // at the empty line.
  ASSERT_EQ(ParseHttpHead("GET /relay?sessionid=abc&agentport=7 HTTP/1.1\r\n"
                          "Host: 127.0.0.1:7880\r\nUpgrade: WebSocket\r\n"
                          "Connection: keep-alive, Upgrade\r\nHOST: evil\r\n\r\nbody",
                          request),
            THeadResult::Complete);
  EXPECT_EQ(request.Method, "GET");
  EXPECT_EQ(request.Path, "/relay");
  EXPECT_EQ(request.Query, "sessionid=abc&agentport=7");
  // Field names are matched without regard to case: "host" finds "Host", and "HOST: evil" counts
  // as a repeat of it, not as a field of its own.
  EXPECT_EQ(request.Header("host"), "127.0.0.1:7880") << "a repeated field keeps the first";
  // Both fields need a tolerant comparison here: "WebSocket" is in mixed case, and "Upgrade" is
  // the second entry of the comma-separated Connection list.
  EXPECT_TRUE(request.IsWebSocketUpgrade());
}

TEST(HttpHead, TellsIncompleteFromBad) {
  struct TCase {
    std::string Data;
    THeadResult Expected;
  };
  // Incomplete means that more bytes could still finish the head. The row of unended header text
  // as long as HTTP_MAX_HEAD_BYTES is therefore Bad, since reading on can't bring it back under
  // the limit; the last row shows that a finished head of that size is refused too.
  const TCase cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", THeadResult::Incomplete},
      {"", THeadResult::Incomplete},
      {"GET / HTTP/1.1\r\n\r\n", THeadResult::Complete},
      {"GET http://other/ HTTP/1.1\r\n\r\n", THeadResult::Bad}, // proxy form
      {"GET / HTTP/2\r\n\r\n", THeadResult::Bad},
      {"GET /a b HTTP/1.1\r\n\r\n", THeadResult::Bad},
      {"GE(T / HTTP/1.1\r\n\r\n", THeadResult::Bad},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", THeadResult::Bad},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", THeadResult::Bad},
      {"GET / HTTP/1.1\r\nX: a\x01b\r\n\r\n", THeadResult::Bad},
      {"GET / HTTP/1.1\r\nX: " + std::string(HTTP_MAX_HEAD_BYTES, 'a'), THeadResult::Bad},
      {"GET / HTTP/1.1\r\nX: " + std::string(HTTP_MAX_HEAD_BYTES, 'a') + "\r\n\r\n",
       THeadResult::Bad},
  };
  for (const TCase& c : cases) {
    THttpRequest request;
    // The message is cut to 60 characters because the oversized rows would otherwise fill the log.
    EXPECT_EQ(ParseHttpHead(c.Data, request), c.Expected) << c.Data.substr(0, 60);
  }
}

TEST(HttpHead, UpgradeNeedsBothFields) {
  // Each head is well formed and must parse as Complete, so a false result comes from the upgrade
  // check itself. The third has both fields but names another protocol.
  const char* heads[] = {
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: Upgrade\r\n\r\n",
      "GET / HTTP/1.1\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n",
  };
  for (const char* head : heads) {
    THttpRequest request;
    ASSERT_EQ(ParseHttpHead(head, request), THeadResult::Complete);
    EXPECT_FALSE(request.IsWebSocketUpgrade()) << head;
  }
}

TEST(HttpHead, QueryValuesAreDecodedAndFirstWins) {
  bool found = false;
  // Hex digits of an escape count in either case: %3C gives "<" and %3e gives ">".
  EXPECT_EQ(QueryValue("a=1&sessionid=x%3Cy%3e&sessionid=z", "sessionid", &found), "x<y>");
  EXPECT_TRUE(found);
  // A name without "=" is present with an empty value. The returned string is the same as for a
  // missing name, so the found flag is what tells them apart.
  EXPECT_EQ(QueryValue("a=1&b", "b", &found), "");
  EXPECT_TRUE(found);
  // Names must match whole: "a" is not found in "ab=1". The flag is still true from the call
  // before, so this also shows that a miss sets it to false.
  EXPECT_EQ(QueryValue("ab=1", "a", &found), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(QueryValue("a=%4", "a"), "%4") << "a cut escape stays as sent";
  // An escape with non-hex digits stays as sent, and "+" is not turned into a blank.
  EXPECT_EQ(QueryValue("a=%zz1+2", "a"), "%zz1+2");
}

TEST(Registrations, RefusesBadInputWithAReason) {
  struct TCase {
    const char* Origin;
    std::string SessionId;
    const char* Address;
  };
  // Each row spoils one part of an otherwise acceptable registration, so a refusal points to that
  // part.
  const TCase cases[] = {
      {"", "s1", "127.0.0.1:6588"},
      {"agent", "s1", "127.0.0.1:6588"},
      {"server", "", "127.0.0.1:6588"},
      {"server", std::string(MAX_SESSION_ID_CHARS + 1, 'a'), "127.0.0.1:6588"},
      {"server", "a b", "127.0.0.1:6588"},
      {"server", "<b>", "127.0.0.1:6588"},
      {"server", "s1", "10.0.0.1:6588"},
      {"server", "s1", "127.0.0.1"},
      {"server", "s1", "127.0.0.1:"},
      {"server", "s1", "127.0.0.1:0"},
      {"server", "s1", "127.0.0.1:65536"},
      {"server", "s1", "127.0.0.1:06588"},
      {"server", "s1", "127.0.0.1:65a"},
      {"server", "s1", "127.0.0.1:6588/x"},
  };
  TRegistrations registrations;
  for (const TCase& c : cases)
    EXPECT_NE(registrations.Register(c.Origin, c.SessionId, c.Address, {}), "")
        << c.Origin << " " << c.SessionId << " " << c.Address;
  // All rows went to the same object, so an empty list shows that a refused registration leaves
  // nothing behind.
  EXPECT_TRUE(registrations.All().empty());
  // The limits are inclusive: the longest session id and port 65535 pass here, port 1 below.
  EXPECT_EQ(registrations.Register("client", std::string(MAX_SESSION_ID_CHARS, 'z'),
                                   "127.0.0.1:65535", {}),
            "");
  EXPECT_EQ(registrations.Register("server", "a-b_c.9", "127.0.0.1:1", {}), "");
}

TEST(Registrations, KeepsTheLatestAgentPortAndABoundedList) {
  using namespace std::chrono;
  TRegistrations registrations(3);
  // Times are passed in, so the order doesn't depend on the clock.
  const system_clock::time_point t0{};
  ASSERT_EQ(registrations.Register("server", "s1", "127.0.0.1:6588", t0), "");
  ASSERT_EQ(registrations.Register("server", "s1", "127.0.0.1:6590", t0 + seconds(1)), "");
  ASSERT_EQ(registrations.Register("client", "s1", "127.0.0.1:7000", t0 + seconds(2)), "");
  EXPECT_EQ(registrations.AgentPort("s1"), 6590) << "a client registration is no Agent";
  // 0 can stand for "no Agent" because Register refuses port 0.
  EXPECT_EQ(registrations.AgentPort("s2"), 0);
  // The same instance again moves to the end: it is now the session's latest Agent.
  ASSERT_EQ(registrations.Register("server", "s1", "127.0.0.1:6588", t0 + seconds(3)), "");
  EXPECT_EQ(registrations.AgentPort("s1"), 6588);
  // Four calls made three entries: the repeat of 6588 moved its own entry, leaving 6590, 7000,
  // 6588.
  ASSERT_EQ(registrations.All().size(), 3u);
  // Beyond the limit the one heard from least recently goes.
  ASSERT_EQ(registrations.Register("server", "s2", "127.0.0.1:6000", t0 + seconds(4)), "");
  ASSERT_EQ(registrations.All().size(), 3u);
  // Port 6590 was at the front and was dropped, leaving 7000, 6588, 6000.
  EXPECT_EQ(registrations.All().front().Port, 7000);
  EXPECT_EQ(registrations.All().front().Origin, "client");
  EXPECT_EQ(registrations.AgentPort("s2"), 6000);
}

TEST(StatusPage, ShowsRegistrationsAndSessionsEscaped) {
  // The ampersands produced by escaping must not be escaped again, or "<" would come out as
  // "&amp;lt;".
  EXPECT_EQ(HtmlEscape("<a href=\"x\" title='y'>&</a>"),
            "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;");
  std::deque<TRegistration> registrations;
  // Kept values are validated, but the page does not rely on that.
  registrations.push_back(
      {"server", "<script>alert(1)</script>", 6588, std::chrono::system_clock::time_point{}});
  TSessionStatus session;
  session.SessionId = "s&1";
  session.ConnectorLinked = true;
  session.ToPagePackets = 12;
  session.ToConnectorBytes = 345;
  const std::string html = RenderStatusPage(registrations, {session});
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("<td>&lt;script&gt;alert(1)&lt;/script&gt;</td>"), std::string::npos);
  // The epoch start gives a fixed text, as the page writes times in UTC whatever the machine's
  // zone.
  EXPECT_NE(html.find("<td>127.0.0.1:6588</td><td>1970-01-01 00:00:00 UTC</td>"),
            std::string::npos);
  // The two counters set have different values, so swapped columns would fail: 12 belongs in the
  // fourth cell, 345 in the seventh.
  EXPECT_NE(html.find("<tr><td>s&amp;1</td><td>linked</td><td>-</td><td>12</td><td>0</td>"
                      "<td>0</td><td>345</td><td>0</td><td>-</td></tr>"),
            std::string::npos)
      << html;
  const std::string empty = RenderStatusPage({}, {});
  EXPECT_NE(empty.find("id=\"no-registrations\""), std::string::npos);
  EXPECT_NE(empty.find("id=\"no-sessions\""), std::string::npos);
}

} // namespace
} // namespace gateway
