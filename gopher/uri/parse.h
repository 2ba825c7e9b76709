// The URI parser: splits a URI into the parts a fetch needs, refusing a
// malformed one with "parse <uri>: <reason>".
#pragma once

#include <array>        // std::array, byte classes
#include <cstddef>      // std::size_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/result.h"

namespace gopher::detail {

struct Uri {
  std::string scheme;  // lower-cased; empty when the URI has none
  // The authority's host part split once: the host (an IPv6 literal
  // without its brackets) and the port text after its ':', digits only, when
  // the part splits into exactly a host and a port. "a:1:2" is host "a" and
  // no port; "h:" has an empty port text.
  std::string host;
  std::optional<std::string> port;
  std::string path;      // percent-decoded
  std::string rawQuery;  // after the first '?', as written
};

// User information and fragment are checked and then dropped.
Result<Uri> parseUri(std::string_view text);

// Percent-encoding, the one codec of the parser, the writers, the proxy's
// user information and the public PercentEncode and PercentDecode.

// The byte that the escape "%HH" (hex in either case) at s[i] stands for,
// or -1 when none begins there.
int escapeAt(std::string_view s, std::size_t i) noexcept;

// `in` with every escape decoded, or for the first '%' that begins none
//   invalid URL escape "%zz"
Result<std::string> percentDecode(std::string_view in);

// Appends bytes: those `keep` marks as they stand, every other as %HH in
// upper-case hex.
void percentEncode(std::string& out, std::string_view bytes,
                   const std::array<bool, 256>& keep);

// Writing, the inverse of parseUri for the host and the path.

// Appends a host as a host part that parseUri reads back as that host: in
// brackets when it holds a ':', begins with '[' or holds a blank after a
// '%' (a host already in brackets keeps its own, and parseUri gives it back
// without them). '%' goes as %25, and the first one in brackets starts a
// zone; bytes from 0x80 go as escapes, but as they stand in a zone, where
// escapes may stand only for ASCII, and a zone's blank goes as %20. False,
// with nothing appended, for a host no host part can carry: one with a byte
// below 0x80 that the host part refuses or that would end it ('/', '?',
// '#', '@'), a blank outside a zone among them.
[[nodiscard]] bool appendHost(std::string& out, std::string_view host);

// Appends bytes to a path, percent-encoding every byte but the unreserved
// characters, the sub-delimiters, ':', '@' and '/'.
void appendPath(std::string& out, std::string_view bytes);

// Rewrites the dots of each "." and ".." segment of the path that starts
// at `from` in `out` (just after a '/') as %2E: readers of RFC 3986 remove
// such segments before they send a path, and keep escaped ones.
void escapeDotSegments(std::string& out, std::size_t from);

}  // namespace gopher::detail
