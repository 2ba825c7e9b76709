// Whatever bytes an item holds, its JSON is valid UTF-8 and well-formed JSON
// with the six members. The input is cut into fields at each byte 0x1E.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz/inputs.h"
#include "gopher/gopher.h"
#include "tests/support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  gopher::Item item;
  if (size > 0) item.Type = gopher::ItemType{data[0]};
  if (size >= 9) {
    std::uint64_t port;
    std::memcpy(&port, data + 1, sizeof port);
    item.Port = static_cast<std::int64_t>(port);
  }
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  rest.remove_prefix(size >= 9 ? 9 : size);
  fuzzing::fillFields(rest, item);

  const std::string text = gopher::MarshalJSON(item).value();
  if (testing_support::utf8ErrorAt(text) != std::string::npos) std::abort();
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || json.size() != 6 ||
      json.at("extras").size() != item.Extras.size() ||
      json.at("port").get<std::int64_t>() != item.Port)
    std::abort();

  gopher::Directory dir{{item}};
  if (gopher::ToJSON(dir).value() != "{\"items\":[" + text + "]}") std::abort();
  return 0;
}
