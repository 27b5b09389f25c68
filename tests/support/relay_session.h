// What the reference gateway's "session new" prints, and the relay page's address made from it,
// as the road tests and the benchmarks through the gateway use them.
#pragma once

#include <string>

namespace testing_support {

// The value of the line "name=..." of a program's output; empty when there is none.
inline std::string LineValue(const std::string& text, const std::string& name) {
  const std::string prefix = name + "=";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0)
      return text.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return {};
}

// The page's address with the Agent's port added to its query; the page secret stays in the
// fragment, after it, which no server sees.
inline std::string PageUrlWithAgentPort(const std::string& pageUrl, int agentPort) {
  const std::size_t fragment = pageUrl.find('#');
  return pageUrl.substr(0, fragment) + "&agentport=" + std::to_string(agentPort) +
         (fragment == std::string::npos ? std::string() : pageUrl.substr(fragment));
}

} // namespace testing_support
