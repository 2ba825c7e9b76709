// The JSON writer as it was before the block scans: one character at a
// time past runs of plain ASCII, found 16 bytes at a time with SSE2. The
// differential fuzz target holds every scan of the library to its bytes.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gopher/gopher.h"
#include "gopher/text/utf8.h"

namespace reference {

// Bytes from 0x80 up stay false, so a run stops at them and putString can check them as UTF-8;
// 0x7F counts as plain. This table must agree with specialBytes, since plainRun uses either one
// depending on the length left.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7F; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

constexpr char kHex[] = "0123456789abcdef";

#if defined(__SSE2__)
inline unsigned specialBytes(const unsigned char* q) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  // The comparison is signed: bytes 0x80 to 0xFF read as negative, so this one test catches both
  // control characters and everything outside ASCII.
  const __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), is('"')),
      _mm_or_si128(_mm_or_si128(is('\\'), is('<')),
                   _mm_or_si128(is('>'), is('&'))));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

inline std::size_t plainRun(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
#if defined(__SSE2__)
  for (; end - q >= 16; q += 16)
    if (const unsigned mask = specialBytes(q); mask != 0)
      return static_cast<std::size_t>(q - p + __builtin_ctz(mask));
  // The last 1 to 15 bytes are read by a load that ends at `end` and overlaps bytes already
  // scanned, which needs 16 bytes in all so as not to start before p. The shift drops the overlap:
  // with 20 bytes, q is at 16, the load covers 4 to 19, and shifting by 12 makes bit 0 stand for
  // byte 16.
  if (q < end && end - p >= 16) {
    const unsigned mask = specialBytes(end - 16) >> (16 - (end - q));
    if (mask == 0) return static_cast<std::size_t>(end - p);
    return static_cast<std::size_t>(q - p + __builtin_ctz(mask));
  }
#endif
  while (q < end && kPlain[*q]) ++q;
  return static_cast<std::size_t>(q - p);
}

inline void putEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      return (void)out.append("\\\"");
    case '\\':
      return (void)out.append("\\\\");
    case '\n':
      return (void)out.append("\\n");
    case '\r':
      return (void)out.append("\\r");
    case '\t':
      return (void)out.append("\\t");
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

inline void putString(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // `run` marks the first byte not yet copied. Each escape flushes up to p first, then moves `run`
  // past the input it replaced, so nothing is lost or written twice.
  const auto* run = p;
  auto flush = [&] {
    out.append(reinterpret_cast<const char*>(run),
               static_cast<std::size_t>(p - run));
  };
  for (;;) {
    p += plainRun(p, end);
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      flush();
      putEscape(out, c);
      run = ++p;
      continue;
    }
    const std::size_t len =
        gopher::detail::utf8Length(p, static_cast<std::size_t>(end - p));
    if (len == 0) {
      flush();
      out.append("\\ufffd");
      run = ++p;
    } else if (len == 3 && c == 0xE2 && p[1] == 0x80 &&
               (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush();
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      run = p += 3;
    } else {
      // A valid sequence stays in the pending run and is copied unchanged by a later flush.
      p += len;
    }
  }
  flush();
  out += '"';
}

inline std::string itemJSON(const gopher::Item& item) {
  std::string out = "{\"type\":";
  const auto b = static_cast<unsigned char>(item.Type);
  if (b < 0x80) {
    const char c = static_cast<char>(b);
    putString(out, std::string_view(&c, 1));
  } else {
    // A type byte from 0x80 up is written as the code point of that value, in two UTF-8 bytes:
    // 0xE9 becomes C3 A9.
    const char utf8[4] = {'"', static_cast<char>(0xC0 | (b >> 6)),
                          static_cast<char>(0x80 | (b & 0x3F)), '"'};
    out.append(utf8, 4);
  }
  out += ",\"description\":";
  putString(out, item.Description);
  out += ",\"selector\":";
  putString(out, item.Selector);
  out += ",\"host\":";
  putString(out, item.Host);
  out += ",\"port\":";
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, item.Port);
  (void)ec;
  out.append(buf, static_cast<std::size_t>(end - buf));
  out += ",\"extras\":[";
  for (std::size_t i = 0; i < item.Extras.size(); ++i) {
    if (i > 0) out += ',';
    putString(out, item.Extras[i]);
  }
  out += "]}";
  return out;
}

}  // namespace reference
