// Any reply as a menu, arriving in reads of any size: the reader never
// crashes, every item it returns writes back to a line that parses to the
// same item, and its view writes the same text and JSON as the item.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/inputs.h"
#include "gopher/gopher.h"

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the size of the reads, the rest is the reply.
  fuzzing::Bytes source(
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
    const gopher::Item item = (*next)->ToItem().value();
    const std::string line = gopher::MarshalText(item).value();
    auto again = gopher::ParseItem(line);
    if (!again || *again != item) std::abort();
    // The view writes what the item it stands for writes, a line copied
    // whole included.
    std::string text, json;
    gopher::MenuWriter asText(gopher::MenuWriter::Form::Text);
    gopher::MenuWriter asJSON(gopher::MenuWriter::Form::JSON);
    if (!asText.Add(text, **next) || !asJSON.Add(json, **next) ||
        !asJSON.Finish(json))
      std::abort();
    if (text != line) std::abort();
    if (json != "{\"items\":[" + gopher::MarshalJSON(item).value() + "]}")
      std::abort();
  }
}
