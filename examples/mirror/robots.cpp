#include "robots.h"

#include <cmath>    // std::ceil
#include <cstdlib>  // std::strtod

#include "../common/text.h"

namespace mirror {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Whether `pattern` ("*" any run, a final "$" the end) matches a prefix of
// `s`, or all of it with "$".
bool matches(std::string_view pattern, std::string_view s) {
  bool anchored = false;
  if (!pattern.empty() && pattern.back() == '$') {
    anchored = true;
    pattern.remove_suffix(1);
  }
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t p = 0, i = 0, starP = npos, starI = 0;
  for (;;) {
    if (p == pattern.size()) {
      if (!anchored || i == s.size()) return true;
    } else if (pattern[p] == '*') {
      starP = ++p;
      starI = i;
      continue;
    } else if (i < s.size() && pattern[p] == s[i]) {
      ++p;
      ++i;
      continue;
    }
    // Let the last '*' take one byte more.
    if (starP == npos || starI >= s.size()) return false;
    p = starP;
    i = ++starI;
  }
}

}  // namespace

Robots Robots::parse(std::string_view text, std::string_view agent) {
  struct Group {
    std::vector<std::string> agents;
    std::vector<Rule> rules;
    std::optional<std::chrono::milliseconds> delay;
  };
  std::vector<Group> groups;
  bool inAgents = false;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (common::equalFold(key, "user-agent")) {
      if (!inAgents || groups.empty()) groups.emplace_back();
      groups.back().agents.emplace_back(value);
      inAgents = true;
      continue;
    }
    if (groups.empty()) continue;
    inAgents = false;
    if (common::equalFold(key, "allow") || common::equalFold(key, "disallow")) {
      const bool allow = common::equalFold(key, "allow");
      // An empty Disallow allows everything, which no rule says as well.
      if (!value.empty())
        groups.back().rules.push_back({allow, std::string(value)});
    } else if (common::equalFold(key, "crawl-delay")) {
      char* end = nullptr;
      const std::string v(value);
      const double seconds = std::strtod(v.c_str(), &end);
      if (end != v.c_str() && *end == '\0' && seconds >= 0 && seconds < 86400)
        groups.back().delay = std::chrono::milliseconds(
            static_cast<long long>(std::ceil(seconds * 1000)));
    }
  }
  const Group* mine = nullptr;
  const Group* any = nullptr;
  for (const Group& g : groups)
    for (const std::string& a : g.agents) {
      if (common::equalFold(a, agent) && mine == nullptr) mine = &g;
      if (a == "*" && any == nullptr) any = &g;
    }
  Robots robots;
  if (const Group* g = mine != nullptr ? mine : any) {
    robots.rules_ = g->rules;
    robots.delay_ = g->delay;
  }
  return robots;
}

Robots Robots::none() {
  Robots robots;
  robots.none_ = true;
  return robots;
}

const Robots::Rule* Robots::decide(std::string_view selector) const {
  // Rules are paths: a selector without its leading '/' ("" for the root,
  // "robots.txt") is read as if it had one.
  std::string rooted;
  if (selector.empty() || selector[0] != '/') {
    rooted = "/";
    rooted += selector;
    selector = rooted;
  }
  const Rule* best = nullptr;
  for (const Rule& r : rules_) {
    if (!matches(r.path, selector)) continue;
    if (best == nullptr || r.path.size() > best->path.size() ||
        (r.path.size() == best->path.size() && r.allow))
      best = &r;
  }
  return best;
}

bool Robots::allowed(std::string_view selector) const {
  if (none_) return false;
  const Rule* r = decide(selector);
  return r == nullptr || r->allow;
}

std::string Robots::excludedBy(std::string_view selector) const {
  if (none_) return "robots.txt could not be fetched";
  const Rule* r = decide(selector);
  if (r == nullptr || r->allow) return "";
  return "Disallow: " + r->path;
}

}  // namespace mirror
