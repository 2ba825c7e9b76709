/*
 * Builds the double-quoted form of a text by walking it one UTF-8 sequence at a time. Each step
 * either copies the sequence, puts a backslash before it or writes an escape, with isPrintable
 * deciding what beyond quotes and backslashes may stand. Output is appended, so earlier contents
 * of the string stay.
 */
#include "gopher/text/quote.h"

#include <algorithm>  // std::upper_bound
#include <iterator>   // std::begin, std::end

#include "gopher/text/printable_table.h"
#include "gopher/text/utf8.h"

namespace gopher::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool isPrintable(std::uint32_t cp) noexcept {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // Finds the first range that starts past cp, which leaves the one before it as the sole
  // candidate. This needs kPrintable sorted by lo, without overlaps.
  auto it = std::upper_bound(
      std::begin(kPrintable), std::end(kPrintable), cp,
      [](std::uint32_t c, const CodeRange& r) { return c < r.lo; });
  return it != std::begin(kPrintable) && cp <= std::prev(it)->hi;
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t len = utf8Length(p, static_cast<std::size_t>(end - p));
    // An ill-formed sequence costs one byte, and the scan resumes at the next: E2 82 at the end of
    // the text gives \xe2\x82.
    if (len == 0) {
      out += "\\x";
      appendHex(out, *p, 2);
      ++p;
      continue;
    }
    const std::uint32_t cp = utf8Decode(p, len);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintable(cp)) {
      out.append(reinterpret_cast<const char*>(p), len);
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp <= 0xFFFF) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    p += len;
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

}  // namespace gopher::detail
