// A byte source in memory for the menu reader: hands out its data in reads
// of at most `chunk` bytes, then ends, or fails if asked to.
#pragma once

#include <algorithm>
#include <string>

#include "gopher/detail/tcp.h"

namespace testing_support {

class MemorySource : public gopher::detail::Source {
 public:
  explicit MemorySource(std::string data, std::size_t chunk = 4096,
                        bool failAtEnd = false)
      : data_(std::move(data)), chunk_(chunk), fail_(failAtEnd) {}

  gopher::Result<std::size_t> read(char* buf, std::size_t n) override {
    if (pos_ == data_.size() && fail_)
      return gopher::Error(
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

}  // namespace testing_support
