// A view of an owned item, as a program would make one, with its extras
// kept in `extras`.
#pragma once

#include <string_view>
#include <vector>

#include "gopher/gopher.h"

namespace testing_support {

inline gopher::ItemView viewOf(const gopher::Item& in,
                               std::vector<std::string_view>& extras) {
  extras.assign(in.Extras.begin(), in.Extras.end());
  gopher::ItemView v;
  v.Type = in.Type;
  v.Description = in.Description;
  v.Selector = in.Selector;
  v.Host = in.Host;
  v.Port = in.Port;
  v.Extras = extras;
  return v;
}

}  // namespace testing_support
