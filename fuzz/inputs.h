// What several fuzz targets make of their input: a reply read in pieces,
// and an item whose fields are the input cut at each byte 0x1E.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "gopher/gopher.h"

namespace fuzzing {

// The bytes, at most `chunk` a read.
class Bytes final : public gopher::Source {
 public:
  explicit Bytes(std::string_view data, std::size_t chunk = std::string::npos)
      : data_(data), chunk_(chunk) {}
  gopher::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, chunk_, data_.size()});
    data_.copy(buf, k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
};

// Description, selector, host and the extras after them, from `rest` cut
// at each 0x1E.
inline void fillFields(std::string_view rest, gopher::Item& item) {
  std::string* fields[] = {&item.Description, &item.Selector, &item.Host};
  for (int i = 0; !rest.empty(); ++i) {
    const std::size_t cut = rest.find('\x1e');
    std::string_view field = rest.substr(0, cut);
    if (i < 3)
      fields[i]->assign(field);
    else
      item.Extras.emplace_back(field);
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
  }
}

}  // namespace fuzzing
