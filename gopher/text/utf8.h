// Well-formed UTF-8 by RFC 3629, shared by the JSON writer and the quoted
// form so that both agree on which bytes are ill-formed.
#pragma once

#include <cstddef>  // std::size_t
#include <cstdint>  // std::uint32_t

namespace gopher::detail {

// The length (1 to 4) of the well-formed sequence that starts at s, of the n
// bytes available, or 0 when none starts there.
inline std::size_t utf8Length(const unsigned char* s, std::size_t n) noexcept {
  const unsigned char b = s[0];
  if (b < 0x80) return 1;
  if (b < 0xC2) return 0;  // a continuation byte, or the overlong C0 and C1
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (b < 0xE0) return n >= 2 && cont(s[1]) ? 2 : 0;
  if (b < 0xF0) {
    // E0 and ED narrow the second byte: no overlongs, no surrogates.
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return n >= 3 && s[1] >= lo && s[1] <= hi && cont(s[2]) ? 3 : 0;
  }
  if (b < 0xF5) {
    // F0 and F4 narrow the second byte: no overlongs, nothing past U+10FFFF.
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return n >= 4 && s[1] >= lo && s[1] <= hi && cont(s[2]) && cont(s[3]) ? 4
                                                                          : 0;
  }
  return 0;
}

// The code point of a well-formed sequence of `len` bytes (from utf8Length).
inline std::uint32_t utf8Decode(const unsigned char* s,
                                std::size_t len) noexcept {
  switch (len) {
    case 1:
      return s[0];
    case 2:
      return (s[0] & 0x1Fu) << 6 | (s[1] & 0x3Fu);
    case 3:
      return (s[0] & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
    default:
      return (s[0] & 0x07u) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 |
             (s[3] & 0x3Fu);
  }
}

}  // namespace gopher::detail
