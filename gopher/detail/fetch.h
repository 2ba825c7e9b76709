// The two halves of a fetch by URI that need no network, open to tests and
// fuzzers: the request a URI names, and the reading of a menu from any
// byte source.
#pragma once

#include "gopher/detail/tcp.h"
#include "gopher/gopher.h"

namespace gopher::detail {

// What Get fetches for a URI: the temporary item (type, selector, host and
// port), and whether the scheme asks for TLS.
struct Request {
  Item item;
  bool tls = false;
};
Result<Request> requestFor(std::string_view uri);

Result<Directory> readMenu(Source& source);

}  // namespace gopher::detail
