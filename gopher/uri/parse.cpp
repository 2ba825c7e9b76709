#include "gopher/uri/parse.h"

#include <algorithm>  // std::min
#include <array>      // std::array, byte classes

#include "gopher/base/concat.h"
#include "gopher/text/quote.h"

namespace gopher::detail {

namespace {

enum class Part { host, zone, userinfo, path, fragment };

constexpr bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789ABCDEF";

// A byte class as a table: ASCII letters and digits, and `more`.
constexpr std::array<bool, 256> byteClass(std::string_view more) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = isAlnum(static_cast<char>(c));
  for (char c : more) table[static_cast<unsigned char>(c)] = true;
  return table;
}

// The ASCII characters a host part holds as they stand: sub-delimiters,
// ':' and brackets for the port and IPv6, and what a name may hold.
constexpr auto kHostChars = byteClass("!$&'()*+,;=:[]<>\"-_.~");
// What user information may hold; every byte from 0x80 is refused.
constexpr auto kUserinfoChars = byteClass("-._:~!$&'()*+,;=%@");

// What a path written by appendPath holds as it stands: RFC 3986's pchar
// and '/', so that the text is a URI and not only something parseUri takes.
constexpr auto kPathChars = byteClass("-._~!$&'()*+,;=:@/");

constexpr bool hostMayHold(unsigned char c) { return kHostChars[c]; }

void appendEscape(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

Error escapeError(std::string_view s) {
  return Error(ErrorKind::Invalid,
               concat({"invalid URL escape ", quote(s.substr(0, 3))}));
}

// Percent-decodes one part of a URI, with the checks that part asks for.
// A '+' stays a '+' everywhere.
Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  const bool inHost = part == Part::host || part == Part::zone;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      const int byte = escapeAt(s, i);
      if (byte < 0) return escapeError(s.substr(i));
      const std::string_view escape = s.substr(i, 3);
      const auto v = static_cast<unsigned char>(byte);
      // A host escapes only bytes beyond ASCII, and '%' itself (RFC 6874).
      if (part == Part::host && v < 0x80 && escape != "%25")
        return escapeError(escape);
      // A zone may escape only what it could hold unescaped, and a blank.
      if (part == Part::zone && escape != "%25" && v != ' ' && !hostMayHold(v))
        return escapeError(escape);
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    if (inHost && b < 0x80 && !hostMayHold(b))
      return Error(ErrorKind::Invalid,
                   concat({"invalid character ", quote(s.substr(i, 1)),
                           " in host name"}));
    out += c;
    ++i;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos)
      return Error(ErrorKind::Invalid, "missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort))
      return Error(ErrorKind::Invalid,
                   concat({"invalid port ", quote(colonPort), " after host"}));
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto before = unescape(host.substr(0, zone), Part::host);
      if (!before) return before;
      auto inside = unescape(host.substr(zone, close - zone), Part::zone);
      if (!inside) return inside;
      auto after = unescape(host.substr(close), Part::host);
      if (!after) return after;
      return concat({*before, *inside, *after});
    }
  } else if (const std::size_t colon = host.rfind(':');
             colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort))
      return Error(ErrorKind::Invalid,
                   concat({"invalid port ", quote(colonPort), " after host"}));
  }
  return unescape(host, Part::host);
}

// The host part, checked and decoded, as a host and a port. Escapes never
// decode to ':' or brackets, so splitting after decoding splits as written.
void splitHostPart(std::string_view part, Uri& uri) {
  if (!part.empty() && part[0] == '[') {
    // parseHost has made sure of the ']' and of what may follow it.
    const std::size_t close = part.rfind(']');
    uri.host.assign(part.substr(1, close - 1));
    if (close + 1 < part.size()) uri.port.emplace(part.substr(close + 2));
    return;
  }
  const std::size_t colon = part.find(':');
  uri.host.assign(part.substr(0, colon));
  if (colon != std::string_view::npos &&
      part.find(':', colon + 1) == std::string_view::npos)
    uri.port.emplace(part.substr(colon + 1));
}

bool validUserinfo(std::string_view s) {
  for (char c : s)
    if (!kUserinfoChars[static_cast<unsigned char>(c)]) return false;
  return true;
}

// The scheme ends at the first ':' and must start with a letter; any other
// byte before a ':' means there is no scheme. Returns false for a leading ':'.
bool splitScheme(std::string_view text, std::string& scheme,
                 std::string_view& rest) {
  rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme.assign(text.substr(0, i));
      for (char& s : scheme)
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      rest = text.substr(i + 1);
    }
    return true;
  }
  return true;
}

}  // namespace

int escapeAt(std::string_view s, std::size_t i) noexcept {
  if (s.size() - i < 3 || s[i] != '%') return -1;
  const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

Result<std::string> percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t percent = std::min(in.find('%', i), in.size());
    out.append(in.substr(i, percent - i));
    if (percent == in.size()) break;
    const int byte = escapeAt(in, percent);
    if (byte < 0) return escapeError(in.substr(percent));
    out += static_cast<char>(byte);
    i = percent + 3;
  }
  return out;
}

void percentEncode(std::string& out, std::string_view bytes,
                   const std::array<bool, 256>& keep) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep[c])
      out += ch;
    else
      appendEscape(out, c);
  }
}

Result<Uri> parseUri(std::string_view text) {
  const std::size_t hash = text.find('#');
  const std::string_view shown = text.substr(0, hash);
  auto fail = [](std::string_view uri, std::string_view reason) {
    std::string message = "parse ";
    message += uri;
    message += ": ";
    message += reason;
    return Error(ErrorKind::Invalid, std::move(message));
  };

  for (unsigned char c : shown)
    if (c < 0x20 || c == 0x7F)
      return fail(shown, "uri: invalid control character in URL");

  Uri uri;
  std::string_view rest;
  if (!splitScheme(shown, uri.scheme, rest))
    return fail(shown, "missing protocol scheme");

  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    uri.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  const bool opaque = !uri.scheme.empty() && (rest.empty() || rest[0] != '/');
  if (!opaque) {
    if (uri.scheme.empty() && (rest.empty() || rest[0] != '/') &&
        rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return fail(shown, "first path segment in URL cannot contain colon");

    const bool hasAuthority =
        rest.substr(0, 2) == "//" &&
        (!uri.scheme.empty() || rest.substr(0, 3) != "///");
    if (hasAuthority) {
      rest.remove_prefix(2);
      const std::size_t slash = rest.find('/');
      const std::string_view authority = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view()
                                             : rest.substr(slash);
      const std::size_t at = authority.rfind('@');
      auto host = parseHost(
          at == std::string_view::npos ? authority : authority.substr(at + 1));
      if (!host) return fail(shown, host.error().message());
      if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        if (!validUserinfo(userinfo))
          return fail(shown, "uri: invalid userinfo");
        auto decoded = unescape(userinfo, Part::userinfo);
        if (!decoded) return fail(shown, decoded.error().message());
      }
      splitHostPart(*host, uri);
    }
    auto path = unescape(rest, Part::path);
    if (!path) return fail(shown, path.error().message());
    uri.path = std::move(*path);
  }

  if (hash != std::string_view::npos) {
    auto fragment = unescape(text.substr(hash + 1), Part::fragment);
    if (!fragment) return fail(text, fragment.error().message());
  }
  return uri;
}

bool appendHost(std::string& out, std::string_view host) {
  const std::size_t start = out.size();
  // Only a zone, inside brackets, may hold a blank: one after a '%'.
  const std::size_t percent = host.find('%');
  const bool bracket = host.find(':') != std::string_view::npos ||
                       (!host.empty() && host[0] == '[') ||
                       (percent != std::string_view::npos &&
                        host.find(' ', percent) != std::string_view::npos);
  host = unbracketed(host);
  if (bracket) out += '[';
  // parseHost takes the first "%25" inside brackets as the start of a zone.
  bool zone = false;
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%') {
      out += "%25";
      zone = bracket;
    } else if (c >= 0x80) {
      if (zone)
        out += ch;
      else
        appendEscape(out, c);
    } else if (hostMayHold(c)) {
      out += ch;
    } else if (zone && c == ' ') {
      out += "%20";
    } else {
      out.resize(start);
      return false;
    }
  }
  if (bracket) out += ']';
  return true;
}

void appendPath(std::string& out, std::string_view bytes) {
  percentEncode(out, bytes, kPathChars);
}

void escapeDotSegments(std::string& out, std::size_t from) {
  auto dots = [](std::string_view segment) {
    return segment == "." || segment == "..";
  };
  // Calls f on each segment, and on each '/' between two.
  auto segments = [&](auto&& f) {
    const std::string_view path = std::string_view(out).substr(from);
    for (std::size_t at = 0;;) {
      const std::size_t slash = std::min(path.find('/', at), path.size());
      if (!f(path.substr(at, slash - at))) return;
      if (slash == path.size()) return;
      at = slash + 1;
    }
  };
  // Most paths hold none: look before building anything.
  bool any = false;
  segments([&](std::string_view s) { return !(any = dots(s)); });
  if (!any) return;
  std::string escaped;
  escaped.reserve(2 * (out.size() - from));
  bool first = true;
  segments([&](std::string_view s) {
    if (!first) escaped += '/';
    first = false;
    if (dots(s))
      for (std::size_t i = 0; i < s.size(); ++i) escaped += "%2E";
    else
      escaped += s;
    return true;
  });
  out.resize(from);
  out += escaped;
}

}  // namespace gopher::detail
