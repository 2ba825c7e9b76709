// A menu line that parses writes back to a line that parses to the same item.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gopher/gopher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto item = gopher::ParseItem(line);
  if (!item) {
    if (item.error().message().empty()) std::abort();
    return 0;
  }
  auto again = gopher::ParseItem(gopher::MarshalText(*item).value());
  if (!again || *again != *item) std::abort();
  return 0;
}
