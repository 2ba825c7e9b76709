#include "layout.h"

#include <array>    // std::array
#include <cstdint>  // std::uint8_t

namespace mirror {

namespace {

// Longest run of escaped bytes in one name, before "=-" or '_' are added.
constexpr std::size_t kMaxName = 200;

enum class Class : std::uint8_t { escape, plain, upper };

constexpr std::array<Class, 256> kClasses = [] {
  std::array<Class, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = Class::plain;
  for (int c = '0'; c <= '9'; ++c) t[c] = Class::plain;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = Class::upper;
  for (unsigned char c : std::string_view(" !$&'()+,-.;@[]_{}~"))
    t[c] = Class::plain;
  return t;
}();

void appendEscape(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '=';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Names that mean something to a server serving the tree or to a file
// system holding it, whatever follows a dot.
bool reserved(std::string_view name) {
  static constexpr std::string_view kWhole[] = {"gophermap", "gophertag",
                                                "cgi-bin"};
  for (std::string_view r : kWhole)
    if (name == r) return true;
  const std::string_view base = name.substr(0, name.find('.'));
  static constexpr std::string_view kDevices[] = {"con", "nul", "aux", "prn"};
  for (std::string_view d : kDevices)
    if (base == d) return true;
  return base.size() == 4 &&
         (base.substr(0, 3) == "com" || base.substr(0, 3) == "lpt") &&
         base[3] >= '1' && base[3] <= '9';
}

// One part of a selector as one or more names, appended to `path`.
void appendPart(Path& path, std::string_view part) {
  if (part.empty()) {
    path.emplace_back("=");
    return;
  }
  std::string name;
  name.reserve(part.size());
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    const bool leading = i == 0 && (c == '.' || c == '_' || c == '~');
    switch (leading ? Class::escape : kClasses[c]) {
      case Class::plain:
        name += static_cast<char>(c);
        break;
      case Class::upper:
        name += '^';
        name += static_cast<char>(c - 'A' + 'a');
        break;
      case Class::escape:
        appendEscape(name, c);
        break;
    }
  }
  if (reserved(name)) {
    const auto first = static_cast<unsigned char>(name[0]);
    name.erase(0, 1);
    std::string escaped;
    appendEscape(escaped, first);
    name.insert(0, escaped);
  }
  // Long names are cut between escapes, never inside one.
  std::string_view rest = name;
  bool first = true;
  while (!rest.empty()) {
    std::size_t n = std::min(rest.size(), kMaxName);
    if (n < rest.size()) {
      for (std::size_t back = 1; back <= 2 && n > back; ++back) {
        const char c = rest[n - back];
        if (c == '=' || (c == '^' && back == 1)) {
          n -= back;
          break;
        }
      }
    }
    path.emplace_back(first ? "" : "=-");
    path.back().append(rest.substr(0, n));
    rest.remove_prefix(n);
    first = false;
  }
}

Path pathOf(std::string_view selector) {
  Path path;
  if (!selector.empty() && selector[0] == '/')
    selector.remove_prefix(1);
  else
    path.emplace_back("=u");
  for (;;) {
    const std::size_t slash = selector.find('/');
    appendPart(path, selector.substr(0, slash));
    if (slash == std::string_view::npos) break;
    selector.remove_prefix(slash + 1);
  }
  return path;
}

}  // namespace

Path menuPath(std::string_view selector) { return pathOf(selector); }

Path filePath(std::string_view selector) {
  Path path = pathOf(selector);
  path.back().insert(0, 1, '_');
  return path;
}

std::string servedSelector(const Path& path, bool menu) {
  std::string out;
  for (const std::string& name : path) {
    out += '/';
    out += name;
  }
  if (menu) out += '/';
  return out;
}

}  // namespace mirror
