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

}  // namespace

Pattern::Pattern(std::string_view path) : text_(path) {
  if (!path.empty() && path.back() == '$') {
    anchored_ = true;
    path.remove_suffix(1);
  }
  for (;;) {
    const std::size_t star = path.find('*');
    Piece& piece = pieces_.emplace_back();
    piece.bytes = path.substr(0, star);
    least_ += piece.bytes.size();
    // Only the pieces searched for need their table: not the first.
    if (pieces_.size() > 1) {
      const std::string& b = piece.bytes;
      piece.border.assign(b.size(), 0);
      for (std::size_t i = 1, k = 0; i < b.size(); ++i) {
        while (k > 0 && b[i] != b[k]) k = piece.border[k - 1];
        if (b[i] == b[k]) ++k;
        piece.border[i] = static_cast<std::uint32_t>(k);
      }
    }
    if (star == std::string_view::npos) break;
    path.remove_prefix(star + 1);
  }
}

// Where `piece` first begins in `s` at or after `from`, or npos. Each byte
// of `s` is read once; each mismatch steps back in the piece by its table,
// which is paid for by the steps forward before it.
std::size_t Pattern::find(const Piece& piece, std::string_view s,
                          std::size_t from, std::uint64_t& compared) {
  const std::string& b = piece.bytes;
  if (b.empty()) return from;
  std::size_t k = 0;
  for (std::size_t i = from; i < s.size(); ++i) {
    // Not enough left to hold the rest of the piece.
    if (s.size() - i < b.size() - k) return std::string_view::npos;
    ++compared;
    while (k > 0 && b[k] != s[i]) {
      k = piece.border[k - 1];
      ++compared;
    }
    if (b[k] == s[i]) ++k;
    if (k == b.size()) return i + 1 - b.size();
  }
  return std::string_view::npos;
}

bool Pattern::matches(std::string_view s, std::uint64_t* compared) const {
  std::uint64_t n = 0;
  const auto done = [&](bool yes) {
    if (compared != nullptr) *compared += n;
    return yes;
  };
  if (s.size() < least_) return done(false);
  // The first piece begins the selector; each later one is taken at its
  // first place after the one before, which leaves the most room for the
  // rest, so no choice is ever undone. With "$" the last piece ends the
  // selector instead.
  const std::string& first = pieces_.front().bytes;
  n += first.size();
  if (s.substr(0, first.size()) != first) return done(false);
  if (pieces_.size() == 1) return done(!anchored_ || s.size() == first.size());
  std::size_t at = first.size();
  const std::size_t searched = pieces_.size() - (anchored_ ? 2 : 1);
  for (std::size_t i = 1; i <= searched; ++i) {
    const std::size_t found = find(pieces_[i], s, at, n);
    if (found == std::string_view::npos) return done(false);
    at = found + pieces_[i].bytes.size();
  }
  if (!anchored_) return done(true);
  const std::string& last = pieces_.back().bytes;
  n += last.size();
  return done(s.size() - at >= last.size() &&
              s.substr(s.size() - last.size()) == last);
}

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
        groups.back().rules.push_back({allow, Pattern(value)});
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
    if (!r.path.matches(selector)) continue;
    const std::size_t length = r.path.text().size();
    if (best == nullptr || length > best->path.text().size() ||
        (length == best->path.text().size() && r.allow))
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
  return "Disallow: " + r->path.text();
}

}  // namespace mirror
