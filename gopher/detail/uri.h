// The URI parser: splits a URI into the parts a fetch needs, refusing a
// malformed one with "parse <uri>: <reason>".
#pragma once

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

}  // namespace gopher::detail
