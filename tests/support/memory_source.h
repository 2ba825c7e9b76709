// A byte source in memory for the menu reader: hands out its data in reads
// of at most `chunk` bytes, then ends, or fails if asked to.
#pragma once

#include <algorithm>
#include <string>

#include "gopher/gopher.h"

namespace testing_support {

class MemorySource : public gopher::Source {
 public:
  explicit MemorySource(std::string data, std::size_t chunk = 4096,
                        bool failAtEnd = false)
      : data_(std::move(data)), chunk_(chunk), fail_(failAtEnd) {}

  gopher::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == data_.size() && fail_)
      return gopher::Error(
          gopher::ErrorKind::IO,
          "read tcp 1.2.3.4:5->6.7.8.9:70: connection reset by peer");
    const std::size_t k = std::min({n, chunk_, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t chunk_, pos_ = 0;
  bool fail_;
};

// A whole menu read from a source, item by item, as FetchDirectory does.
inline gopher::Result<gopher::Directory> readMenu(
    gopher::Source& source, gopher::RefusedLine onRefused = {}) {
  gopher::MenuReader reader(source, std::move(onRefused));
  gopher::Directory dir;
  for (;;) {
    auto next = reader.Next();
    if (!next) return std::move(next).error();
    if (*next == nullptr) return dir;
    dir.Items.push_back((*next)->ToItem().value());
  }
}

}  // namespace testing_support
