/*
 * Builds the status page as one HTML string in two forms, a summary with shortened session ids and
 * a full view with ids, ports and counters. Both start from PAGE_HEAD, add their tables row by row
 * and close the document themselves. Values reach the tables through the Cell overloads, and the
 * text one escapes, so a new column should go through Cell too. Nothing is kept between calls: the
 * page shows what the caller passes in.
 */
#include "gateway/server/status_page.h"

#include <ctime>

namespace gateway {

namespace {

// The text has a fixed form of 23 characters for a four-digit year, which fits the buffer: time 0
// gives "1970-01-01 00:00:00 UTC".
std::string UtcText(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string Cell(std::string_view text) {
  return "<td>" + HtmlEscape(text) + "</td>";
}

// Digits need no escaping, so this overload goes without HtmlEscape.
std::string Cell(std::uint64_t number) {
  return "<td>" + std::to_string(number) + "</td>";
}

// A page that is linked but has not reached a proven Agent is "searching"; without a page the
// gateway cannot know.
std::string AgentCell(const TSessionStatus& session) {
  // PageLinked is tested first, so an AgentLinked still set for a page that has gone does not show
  // as "linked".
  return Cell(!session.PageLinked ? "-" : session.AgentLinked ? "linked" : "searching");
}

// The browser loads the page again every 5 seconds. body is left open here, so each renderer has
// to end with the closing tags.
constexpr const char* PAGE_HEAD =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"refresh\" content=\"5\">"
    "<title>Solvanta Channels gateway</title>"
    "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
    "td,th{border:1px solid #999;padding:2px 8px;text-align:left}</style></head><body>\n"
    "<h1>Solvanta Channels gateway</h1>\n";

} // namespace

std::string SessionLabel(std::string_view sessionId) {
  // substr stops at the end of a shorter id instead of failing: "demo" gives "dem…", an empty id
  // just "…".
  return std::string(sessionId.substr(0, 3)) + "\u2026";
}

std::string RenderStatusSummary(const std::deque<TRegistration>& registrations,
                                const std::vector<TSessionStatus>& sessions) {
  // A pair counts when both its links are up; a session with one link adds to the live sessions
  // alone.
  std::size_t pairs = 0;
  for (const TSessionStatus& session : sessions)
    if (session.ConnectorLinked && session.PageLinked) ++pairs;
  std::string html = PAGE_HEAD;
  html += "<p id=\"counts\">Live sessions: " + std::to_string(sessions.size()) +
          "; linked pairs: " + std::to_string(pairs) +
          "; registered instances: " + std::to_string(registrations.size()) + "</p>\n";
  if (!sessions.empty()) {
    html += "<table id=\"sessions\"><tr><th>session</th><th>connector</th><th>page</th>"
            "<th>Agent (as the page says)</th></tr>\n";
    // Ids go through SessionLabel here, and registrations appear as a count alone; a full id or a
    // port belongs in RenderStatusPage.
    for (const TSessionStatus& session : sessions)
      html += "<tr>" + Cell(SessionLabel(session.SessionId)) +
              Cell(session.ConnectorLinked ? "linked" : "-") +
              Cell(session.PageLinked ? "linked" : "-") + AgentCell(session) + "</tr>\n";
    html += "</table>\n";
  }
  html += "<p>The full view needs the gateway's admin token (Authorization: Bearer).</p>\n"
          "</body></html>\n";
  return html;
}

std::string HtmlEscape(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  // One pass over the input, so the "&" of a reference just written is not escaped again: "a<b&c"
  // becomes "a&lt;b&amp;c". Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
  for (char c : text) {
    switch (c) {
    case '&':
      result += "&amp;";
      break;
    case '<':
      result += "&lt;";
      break;
    case '>':
      result += "&gt;";
      break;
    case '"':
      result += "&quot;";
      break;
    case '\'':
      result += "&#39;";
      break;
    default:
      result += c;
    }
  }
  return result;
}

std::string RenderStatusPage(const std::deque<TRegistration>& registrations,
                             const std::vector<TSessionStatus>& sessions) {
  std::string html = PAGE_HEAD;
  html += "<h2>Registered instances</h2>\n";
  if (registrations.empty()) {
    html += "<p id=\"no-registrations\">None.</p>\n";
  } else {
    html += "<table id=\"registrations\"><tr><th>origin</th><th>sessionid</th><th>address</th>"
            "<th>when</th></tr>\n";
    // The deque is oldest first; walking it backwards puts the latest registration on top.
    for (auto item = registrations.rbegin(); item != registrations.rend(); ++item)
      html += "<tr>" + Cell(item->Origin) + Cell(item->SessionId) +
              Cell("127.0.0.1:" + std::to_string(item->Port)) + Cell(UtcText(item->When)) +
              "</tr>\n";
    html += "</table>\n";
  }
  html += "<h2>Live sessions</h2>\n";
  if (sessions.empty()) {
    html += "<p id=\"no-sessions\">None.</p>\n";
  } else {
    html += "<table id=\"sessions\"><tr><th>sessionid</th><th>connector</th><th>page</th>"
            "<th>packets to page</th><th>bytes to page</th><th>packets to connector</th>"
            "<th>bytes to connector</th><th>dropped</th><th>Agent (as the page says)</th></tr>\n";
    for (const TSessionStatus& session : sessions)
      html += "<tr>" + Cell(session.SessionId) + Cell(session.ConnectorLinked ? "linked" : "-") +
              Cell(session.PageLinked ? "linked" : "-") + Cell(session.ToPagePackets) +
              Cell(session.ToPageBytes) + Cell(session.ToConnectorPackets) +
              Cell(session.ToConnectorBytes) + Cell(session.DroppedPackets) + AgentCell(session) +
              "</tr>\n";
    html += "</table>\n";
  }
  html += "</body></html>\n";
  return html;
}

} // namespace gateway
