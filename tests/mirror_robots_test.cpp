// robots.txt's patterns: the same results as the backtracking matcher the
// mirror had, over every short pattern and selector and a table of tricky
// ones, in work linear in the pattern and the selector, which a hostile
// robots.txt cannot make quadratic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "examples/mirror/robots.h"

namespace {

// The backtracking matcher, as the reference of results: only the last
// '*' backtracks, so it is right for this language, and slow.
bool reference(std::string_view pattern, std::string_view s) {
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
    if (starP == npos || starI >= s.size()) return false;
    p = starP;
    i = ++starI;
  }
}

// Every string of `alphabet` up to `longest` bytes, the empty one first.
std::vector<std::string> every(std::string_view alphabet, std::size_t longest) {
  std::vector<std::string> out{""};
  for (std::size_t at = 0; at < out.size(); ++at)
    if (out[at].size() < longest)
      for (char c : alphabet) out.push_back(out[at] + c);
  return out;
}

TEST(MirrorRobotsPattern, MatchesAsTheBacktrackingMatcherDid) {
  const std::vector<std::string> selectors = every("ab$", 6);
  for (const std::string& pattern : every("ab*$", 6)) {
    const mirror::Pattern compiled(pattern);
    for (const std::string& s : selectors)
      ASSERT_EQ(compiled.matches(s), reference(pattern, s))
          << testing::PrintToString(pattern) << " against "
          << testing::PrintToString(s);
  }
  struct Case {
    std::string pattern, selector;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "/x", true},
      {"$", "", true},
      {"$", "/", false},
      {"*", "", true},
      {"*$", "/anything", true},
      {"**$", "", true},
      {"/a$", "/a", true},
      {"/a$", "/ab", false},
      // Only a final '$' is the end; another is a byte.
      {"/a$b", "/a$b/c", true},
      {"/a$$", "/a$", true},
      {"/a$$", "/a$b", false},
      // A piece found again further on: the leftmost leaves most room.
      {"/*aab", "/aaab", true},
      {"/*abab$", "/ababab", true},
      {"/*abab$", "/ababa", false},
      {"/*aba*bab$", "/ababab", true},
      {"/*aba*aba$", "/ababa", false},
      {"/*ab*ab*ab", "/aabbaabb", false},
      {"/*ab*ab*ab", "/abxabxab", true},
      // The last piece with "$" is at the end, after the others.
      {"/*ab*b$", "/ab", false},
      {"/*ab*b$", "/abb", true},
      {"/*a*a$", "/a", false},
      {"/*a*a$", "/aa", true},
      // Patterns longer than the selector.
      {"/abc", "/ab", false},
      {"/*abc", "/ab", false},
      {"/p*", "/p", true},
      // The border table: a mismatch after a long partial match.
      {"*aabaabaaa", "/aabaabaabaabaaa", true},
      {"*aabaabaaa$", "/aabaabaabaabaaab", false},
      {"/*.bin$", "/x.bin", true},
      {"/*.bin$", "/x.bin.txt", false},
      {"/private*/ok", "/private/x/ok/more", true},
      {std::string("/\0*\0", 4), std::string("/\0x\0", 4), true},
      {"/\xff*\x80", "/\xff\x7f\x80", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mirror::Pattern(c.pattern).matches(c.selector), c.want)
        << testing::PrintToString(c.pattern) << " against "
        << testing::PrintToString(c.selector);
    EXPECT_EQ(reference(c.pattern, c.selector), c.want)
        << testing::PrintToString(c.pattern) << " against "
        << testing::PrintToString(c.selector);
  }
}

TEST(MirrorRobotsPattern, WorkIsLinearInThePatternAndTheSelector) {
  const std::string a65k(65 * 1024, 'a');
  std::string abs;
  while (abs.size() < 65 * 1024) abs += "ab";
  std::string starAb, manyStars;
  for (int i = 0; i < 500; ++i) starAb += "ab";
  for (int i = 0; i < 2000; ++i) manyStars += "*a";
  struct Case {
    std::string name, pattern, selector;
    bool want;
  };
  const Case cases[] = {
      // The case that took minutes: a rule and a selector of 65 KB each.
      {"long rule", "*" + std::string(65'000, 'a') + "b", a65k, false},
      {"longer rule", "*" + std::string(455'000, 'a') + "b", a65k, false},
      {"shorter rule", "*" + std::string(30'000, 'a') + "b", a65k, false},
      {"at the end", "*" + std::string(30'000, 'a') + "b$", a65k + "b", true},
      {"anchored", "*" + starAb + "a$", abs + "b", false},
      {"many stars", manyStars + "b", a65k, false},
      {"many stars, end", manyStars + "b$", a65k + "b", true},
      {"prefix", std::string(40'000, 'a') + "b", a65k, false},
      {"periodic", "*" + starAb + "b", abs, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t compared = 0;
    EXPECT_EQ(mirror::Pattern(c.pattern).matches(c.selector, &compared),
              c.want);
    EXPECT_LE(compared, 2 * (c.pattern.size() + c.selector.size()));
  }

  // Seven such rules (455 KB, under the cap on a robots.txt) against a
  // menu of twenty such selectors.
  std::string text = "User-agent: *\n";
  for (int i = 0; i < 7; ++i)
    text += "Disallow: *" + std::string(65'000 + i, 'a') + "b\n";
  ASSERT_LT(text.size(), 512 * 1024u);
  const mirror::Robots robots = mirror::Robots::parse(text);
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(robots.allowed("/" + std::string(65'000 + i, 'a')));
  EXPECT_EQ(robots.excludedBy("/" + std::string(65'005, 'a') + "b"),
            "Disallow: *" + std::string(65'005, 'a') + "b");
}

}  // namespace
