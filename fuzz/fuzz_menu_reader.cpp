// Any reply as a menu, arriving in reads of any size: the reader never
// crashes, and every item it returns writes back to a line that parses to
// the same item.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gopher/gopher.h"

namespace {

class Bytes : public gopher::Source {
 public:
  Bytes(std::string_view data, std::size_t chunk)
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of the reads, the rest is the reply.
  Bytes source(
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
      1 + data[0] % 64 * 97);
  gopher::MenuReader reader(source,
                            [](std::string_view, const gopher::Error&) {});
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      if (next.error().message() != "menu line too long") std::abort();
      return 0;
    }
    if (*next == nullptr) return 0;
    const gopher::Item item = (*next)->ToItem();
    auto again = gopher::ParseItem(gopher::MarshalText(item).value());
    if (!again || *again != item) std::abort();
  }
}
