// The blocking face's machine run to the reply of a selector: connected,
// the request sent, the link there to look at.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gopher/fetch/blocking.h"

namespace testing_support {

inline gopher::Result<std::unique_ptr<gopher::detail::BlockingFetch>> dial(
    std::string_view host, std::int64_t port, std::string_view selector = "") {
  gopher::Item item{gopher::FILE,      "",   std::string(selector),
                    std::string(host), port, {}};
  auto plan = gopher::detail::planFor(item, {});
  if (!plan) return std::move(plan).error();
  return gopher::detail::BlockingFetch::open(std::move(*plan), nullptr);
}

}  // namespace testing_support
