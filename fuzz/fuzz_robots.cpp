// Any rules and selectors: the decision of a robots.txt is the one a plain
// matcher of every way "*" can stretch would make, and the matcher's work
// stays within twice the bytes of the pattern and the selector together,
// so that no input is a hostile one. Run with -timeout.
//
// The input is lines: before the first empty line, rules ("+path" an
// Allow, any other first byte a Disallow), after it the selectors.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "examples/mirror/robots.h"

namespace {

// Whether `p` matches a prefix of `s` (all of it with a final '$'), by
// trying every stretch of every '*': quadratic, so kept to small inputs.
bool reference(std::string_view p, std::string_view s) {
  bool anchored = false;
  if (!p.empty() && p.back() == '$') {
    anchored = true;
    p.remove_suffix(1);
  }
  // at[j]: the pattern so far matches s[0, j).
  std::vector<char> at(s.size() + 1, 0), next(s.size() + 1);
  at[0] = 1;
  for (char c : p) {
    if (c == '*') {
      for (std::size_t j = 1; j <= s.size(); ++j) at[j] |= at[j - 1];
      continue;
    }
    next.assign(s.size() + 1, 0);
    for (std::size_t j = 0; j < s.size(); ++j)
      if (at[j] && s[j] == c) next[j + 1] = 1;
    at.swap(next);
  }
  if (anchored) return at[s.size()] != 0;
  for (char m : at)
    if (m) return true;
  return false;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  struct Rule {
    bool allow;
    std::string path;
  };
  std::vector<Rule> rules;
  std::vector<std::string_view> selectors;
  std::string text = "User-agent: other\nDisallow: /\n\nUser-agent: *\n";
  bool inRules = true;
  while (!in.empty()) {
    const std::size_t lf = in.find('\n');
    std::string_view line = in.substr(0, lf);
    in.remove_prefix(lf == std::string_view::npos ? in.size() : lf + 1);
    if (!inRules) {
      selectors.push_back(line);
      continue;
    }
    if (line.empty()) {
      inRules = false;
      continue;
    }
    const bool allow = line[0] == '+';
    // What the file's syntax cannot carry in a path: a comment, and the
    // blanks around it.
    std::string_view path = line.substr(1);
    path = trimmed(path.substr(0, path.find('#')));
    if (path.empty()) continue;
    rules.push_back({allow, std::string(path)});
    text += allow ? "Allow: " : "Disallow: ";
    text += path;
    text += '\n';
  }
  const mirror::Robots robots = mirror::Robots::parse(text);
  for (std::string_view given : selectors) {
    std::string s;
    if (given.empty() || given[0] != '/') s = '/';
    s += given;
    const Rule* best = nullptr;
    for (const Rule& r : rules) {
      std::uint64_t compared = 0;
      const bool yes = mirror::Pattern(r.path).matches(s, &compared);
      if (compared > 2 * (r.path.size() + s.size())) std::abort();
      if (r.path.size() * s.size() <= 1 << 20 && yes != reference(r.path, s))
        std::abort();
      if (!yes) continue;
      if (best == nullptr || r.path.size() > best->path.size() ||
          (r.path.size() == best->path.size() && r.allow))
        best = &r;
    }
    if (robots.allowed(given) != (best == nullptr || best->allow)) std::abort();
    const std::string why = robots.excludedBy(given);
    if (why !=
        (best == nullptr || best->allow ? "" : "Disallow: " + best->path))
      std::abort();
  }
  return 0;
}
