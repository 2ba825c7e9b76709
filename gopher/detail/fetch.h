// The menu reading of FetchDirectory, open to tests and fuzzers through any
// byte source.
#pragma once

#include "gopher/detail/tcp.h"
#include "gopher/gopher.h"

namespace gopher::detail {

Result<Directory> readMenu(Source& source);

}  // namespace gopher::detail
