// The URI parser: splits a URI into the parts a fetch needs, refusing a
// malformed one with "parse <uri>: <reason>".
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/gopher.h"

namespace gopher::detail {

struct Uri {
  std::string scheme;  // lower-cased; empty when the URI has none
  std::string host;    // the authority's host part, ':' port and brackets kept
  std::string path;    // percent-decoded
  std::string rawQuery;  // after the first '?', as written
};

// User information and fragment are checked and then dropped.
Result<Uri> parseUri(std::string_view text);

}  // namespace gopher::detail
