// Server text made safe to show: read as UTF-8 or, where it is not, as
// Latin-1, and escaped for the HTML context it goes into.
#pragma once

#include <cstddef>      // std::size_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace gateway {

// Whether the text is well-formed UTF-8 as gopher::UTF8Length reads it.
bool validUtf8(std::string_view text) noexcept;

// Appends a field as UTF-8: unchanged when it is well-formed UTF-8, else
// every byte read as Latin-1.
void appendUtf8(std::string& out, std::string_view field);

// The same for a stream that comes in pieces: each well-formed sequence
// stands, and each byte of none is read as Latin-1. A sequence cut by the
// end of a piece waits for the next one.
class TextDecoder {
 public:
  void feed(std::string& out, std::string_view bytes);
  void finish(std::string& out);  // what is left read as Latin-1

 private:
  unsigned char held_[4] = {};
  std::size_t heldSize_ = 0;
};

// HTML text and double-quoted attribute values: the field as appendUtf8
// reads it, with & < > " ' as character references and control characters
// (but TAB and LF) as U+FFFD, so that nothing a server sends can end an
// element or an attribute; bidi controls (U+202E and its kin) as visible
// marks such as "\u2039U+202E\u203A", so that no name can show itself
// turned around.
void appendHtml(std::string& out, std::string_view field);

// An http: or https: address from a "URL:" selector, made safe for an href:
// every byte outside printable ASCII, and " ' < > \ ^ ` { | } and blanks,
// percent-encoded. nullopt for every other scheme (javascript:, data:,
// file:, or a scheme hidden behind blanks or controls). Still to be escaped
// as an attribute.
std::optional<std::string> webAddress(std::string_view address);

}  // namespace gateway
