#include <array>        // std::array
#include <cstdint>      // std::uint64_t
#include <cstring>      // std::memcpy
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/detail/number.h"
#include "gopher/detail/utf8.h"
#include "gopher/gopher.h"

namespace gopher {

namespace {

// Bytes copied as they stand: printable ASCII and DEL, less the quotation
// mark, the backslash and the three characters escaped for HTML safety.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7F; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

constexpr char kHex[] = "0123456789abcdef";

// Whether all eight bytes at p are plain, tested at once (SWAR): most menu
// text is plain ASCII, and this passes over it a word at a time.
inline bool plainWord(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  constexpr std::uint64_t kOnes = 0x0101010101010101,
                          kHigh = 0x8080808080808080;
  // Nonzero when some byte of v is below n (n <= 128); no false negatives.
  auto below = [](std::uint64_t v, std::uint64_t n) {
    return (v - kOnes * n) & ~v & kHigh;
  };
  auto has = [&](unsigned char c) { return below(x ^ (kOnes * c), 1); };
  return ((x & kHigh) | below(x, 0x20) | has('"') | has('\\') | has('<') |
          has('>') | has('&')) == 0;
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

// Appends bytes as a JSON string: runs of plain bytes and well-formed UTF-8
// are copied in one piece, everything else is escaped where it stands.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  auto flush = [&] {
    out.append(reinterpret_cast<const char*>(run),
               static_cast<std::size_t>(p - run));
  };
  while (p < end) {
    if (end - p >= 8 && plainWord(p)) {
      p += 8;
      continue;
    }
    const unsigned char c = *p;
    if (kPlain[c]) {
      ++p;
      continue;
    }
    if (c < 0x80) {
      flush();
      appendEscape(out, c);
      run = ++p;
      continue;
    }
    const std::size_t len =
        detail::utf8Length(p, static_cast<std::size_t>(end - p));
    if (len == 0) {
      flush();
      out.append("\\ufffd", 6);
      run = ++p;
    } else if (len == 3 && c == 0xE2 && p[1] == 0x80 &&
               (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript.
      flush();
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      run = p += 3;
    } else {
      p += len;
    }
  }
  flush();
  out += '"';
}

// The type byte is a Latin-1 code point: bytes from 0x80 become two bytes of
// UTF-8, which the string rule then copies unchanged.
void appendType(std::string& out, ItemType type) {
  const auto b = static_cast<unsigned char>(type);
  if (b < 0x80) {
    const char c = static_cast<char>(b);
    appendString(out, std::string_view(&c, 1));
    return;
  }
  const char utf8[4] = {'"', static_cast<char>(0xC0 | (b >> 6)),
                        static_cast<char>(0x80 | (b & 0x3F)), '"'};
  out.append(utf8, 4);
}

// The exact length appendString writes for s, so that a menu's text is
// built in one buffer of the right size, never regrown.
std::size_t stringSize(std::string_view s) {
  std::size_t n = 2;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (end - p >= 8 && plainWord(p)) {
      n += 8;
      p += 8;
      continue;
    }
    const unsigned char c = *p;
    if (kPlain[c]) {
      ++n;
      ++p;
    } else if (c < 0x80) {
      n += c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' ? 2 : 6;
      ++p;
    } else {
      const std::size_t len =
          detail::utf8Length(p, static_cast<std::size_t>(end - p));
      if (len == 0) {
        n += 6;
        ++p;
      } else {
        const bool separator = len == 3 && c == 0xE2 && p[1] == 0x80 &&
                               (p[2] == 0xA8 || p[2] == 0xA9);
        n += separator ? 6 : len;
        p += len;
      }
    }
  }
  return n;
}

std::size_t itemSize(const Item& item) {
  // Keys, punctuation and the longest port; the type takes at most 8.
  std::size_t n = 8 + 8 + 15 + 12 + 8 + 8 + 20 + 11 + 2;
  n += stringSize(item.Description) + stringSize(item.Selector) +
       stringSize(item.Host);
  for (const std::string& extra : item.Extras) n += 1 + stringSize(extra);
  return n;
}

void appendItem(std::string& out, const Item& item) {
  out.append("{\"type\":", 8);
  appendType(out, item.Type);
  out.append(",\"description\":", 15);
  appendString(out, item.Description);
  out.append(",\"selector\":", 12);
  appendString(out, item.Selector);
  out.append(",\"host\":", 8);
  appendString(out, item.Host);
  out.append(",\"port\":", 8);
  detail::appendInteger(out, item.Port);
  out.append(",\"extras\":[", 11);
  bool first = true;
  for (const std::string& extra : item.Extras) {
    if (!first) out += ',';
    first = false;
    appendString(out, extra);
  }
  out.append("]}", 2);
}

}  // namespace

Result<std::string> MarshalJSON(const Item& item) {
  std::string out;
  out.reserve(itemSize(item));
  appendItem(out, item);
  return out;
}

Result<std::string> ToJSON(const Directory& dir) {
  if (dir.Items.empty()) return std::string("{\"items\":null}");
  std::size_t size = 12;
  for (const Item& item : dir.Items) size += itemSize(item) + 1;
  std::string out;
  out.reserve(size);
  out.append("{\"items\":[", 10);
  // Items are written in place: their text is already compact and escaped,
  // so it would come through a copy unchanged.
  bool first = true;
  for (const Item& item : dir.Items) {
    if (!first) out += ',';
    first = false;
    appendItem(out, item);
  }
  out.append("]}", 2);
  return out;
}

}  // namespace gopher
