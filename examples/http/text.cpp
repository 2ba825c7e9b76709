#include "text.h"

#include <gopher/gopher.h>  // UTF8Length

#include <array>  // std::array

#include "../common/text.h"  // percentEncoded

namespace gateway {
namespace {

// The library's rule, so that the gateway's pages and its JSON agree on
// what is UTF-8.
std::size_t utf8Length(const unsigned char* s, std::size_t n) noexcept {
  return gopher::UTF8Length({reinterpret_cast<const char*>(s), n});
}

void appendLatin1(std::string& out, unsigned char b) {
  if (b < 0x80) {
    out += static_cast<char>(b);
  } else {
    out += static_cast<char>(0xC0 | (b >> 6));
    out += static_cast<char>(0x80 | (b & 0x3F));
  }
}

// What appendHtml must look at: the markup bytes and controls (1), bytes
// from 0x80 (2); the rest is copied in runs.
constexpr std::array<unsigned char, 256> kHtmlClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['\t'] = t['\n'] = 0;
  for (unsigned char c : {'&', '<', '>', '"', '\'', '\x7f'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  t[0xD8] = t[0xE2] = 3;  // may begin a bidi control
  return t;
}();

// The bidi controls, which would turn the text around them (U+061C, U+200E
// and U+200F, U+202A to U+202E, U+2066 to U+2069): the length of the one
// at s, or 0.
std::size_t bidiControl(const unsigned char* s, std::size_t n) {
  if (n >= 2 && s[0] == 0xD8 && s[1] == 0x9C) return 2;
  if (n < 3 || s[0] != 0xE2) return 0;
  if (s[1] == 0x80 &&
      (s[2] == 0x8E || s[2] == 0x8F || (s[2] >= 0xAA && s[2] <= 0xAE)))
    return 3;
  if (s[1] == 0x81 && s[2] >= 0xA6 && s[2] <= 0xA9) return 3;
  return 0;
}

// A control shown for what it is: its code point between angle quotes.
void appendBidiMark(std::string& out, const unsigned char* s, std::size_t n) {
  const unsigned code =
      n == 2 ? ((s[0] & 0x1Fu) << 6) | (s[1] & 0x3Fu)
             : ((s[0] & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\xE2\x80\xB9U+";  // U+2039
  for (int shift = 12; shift >= 0; shift -= 4)
    out += kHex[(code >> shift) & 15];
  out += "\xE2\x80\xBA";  // U+203A
}

void appendHtmlByte(std::string& out, unsigned char c) {
  switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += "\xEF\xBF\xBD";  // U+FFFD for a control character
  }
}

}  // namespace

bool validUtf8(std::string_view text) noexcept {
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8Length(s + i, text.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void appendUtf8(std::string& out, std::string_view field) {
  if (validUtf8(field)) {
    out += field;
    return;
  }
  for (char c : field) appendLatin1(out, static_cast<unsigned char>(c));
}

// Whether the n bytes (1 to 3) at b begin a well-formed sequence that more
// bytes could complete: the second byte's range depends on the first, and
// one of the two fillers fits every range.
static bool couldBegin(const unsigned char* b, std::size_t n) {
  for (unsigned char second : {0x80, 0xA0}) {
    unsigned char probe[4] = {b[0], second, 0x80, 0x80};
    for (std::size_t k = 1; k < n; ++k) probe[k] = b[k];
    if (utf8Length(probe, 4) != 0) return true;
  }
  return false;
}

void TextDecoder::feed(std::string& out, std::string_view bytes) {
  auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Complete a sequence held from the last piece, one byte at a time.
  std::size_t taken = 0;  // of the held bytes, how many are from this piece
  while (heldSize_ > 0 && i < n) {
    held_[heldSize_++] = s[i++];
    ++taken;
    const std::size_t len = utf8Length(held_, heldSize_);
    if (len != 0) {
      out.append(reinterpret_cast<const char*>(held_), len);
      heldSize_ = 0;
    } else if (heldSize_ == 4 || !couldBegin(held_, heldSize_)) {
      // The first byte is Latin-1; the others are read again.
      appendLatin1(out, held_[0]);
      const std::string older(reinterpret_cast<const char*>(held_ + 1),
                              heldSize_ - 1 - taken);
      heldSize_ = 0;
      i -= taken;
      taken = 0;
      feed(out, older);
    }
  }
  std::size_t run = i;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8Length(s + i, n - i);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(reinterpret_cast<const char*>(s + run), i - run);
    if (n - i < 4 && couldBegin(s + i, n - i)) {
      heldSize_ = n - i;
      for (std::size_t k = 0; k < heldSize_; ++k) held_[k] = s[i + k];
      return;
    }
    appendLatin1(out, s[i]);
    run = ++i;
  }
  out.append(reinterpret_cast<const char*>(s + run), n - run);
}

void TextDecoder::finish(std::string& out) {
  for (std::size_t k = 0; k < heldSize_; ++k) appendLatin1(out, held_[k]);
  heldSize_ = 0;
}

void appendHtml(std::string& out, std::string_view field) {
  const bool utf8 = validUtf8(field);
  auto* s = reinterpret_cast<const unsigned char*>(field.data());
  const std::size_t n = field.size();
  std::size_t run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char cls = kHtmlClass[s[i]];
    if (cls == 0 || (cls == 2 && utf8)) continue;
    std::size_t bidi = 0;
    if (cls == 3 && utf8 && (bidi = bidiControl(s + i, n - i)) == 0) continue;
    out.append(field.data() + run, i - run);
    if (bidi != 0) {
      appendBidiMark(out, s + i, bidi);
      i += bidi - 1;
    } else if (cls == 1) {
      appendHtmlByte(out, s[i]);
    } else {
      appendLatin1(out, s[i]);
    }
    run = i + 1;
  }
  out.append(field.data() + run, n - run);
}

std::optional<std::string> webAddress(std::string_view address) {
  auto lowerPrefix = [&](std::string_view p) {
    if (address.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      char c = address[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != p[i]) return false;
    }
    return true;
  };
  if (!lowerPrefix("http://") && !lowerPrefix("https://")) return std::nullopt;
  // Printable ASCII but blanks and " ' < > \ ^ ` { | } stands.
  return common::percentEncoded(address, "!#$%&()*+,-./:;=?@[]_~");
}

}  // namespace gateway
