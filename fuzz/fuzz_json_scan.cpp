// Every JSON scan the library has (a byte at a time, SSE2, AVX2 where the
// processor runs it) writes the same bytes as the writer of before, for
// owned items and views, sized exactly. The input is cut into fields at
// each byte 0x1E; its first byte is the type, the next eight the port.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/inputs.h"
#include "fuzz/json_reference.h"
#include "gopher/gopher.h"
#include "gopher/text/items.h"
#include "gopher/text/json_escape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using gopher::detail::Simd;
  gopher::Item item;
  if (size > 0) item.Type = gopher::ItemType{data[0]};
  if (size >= 9) {
    std::uint64_t port;
    std::memcpy(&port, data + 1, sizeof port);
    // Mostly the short ports of real menus, sometimes any.
    item.Port = (port >> 63) != 0 ? static_cast<std::int64_t>(port)
                                  : static_cast<std::int64_t>(port % 100000);
  }
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  rest.remove_prefix(size >= 9 ? 9 : size);
  fuzzing::fillFields(rest, item);
  std::vector<std::string_view> extras(item.Extras.begin(), item.Extras.end());
  gopher::ItemView view;
  view.Type = item.Type;
  view.Description = item.Description;
  view.Selector = item.Selector;
  view.Host = item.Host;
  view.Port = item.Port;
  view.Extras = extras;

  const std::string want = reference::itemJSON(item);
  for (Simd simd : {Simd::portable, Simd::sse2, Simd::avx2}) {
    if (!gopher::detail::simdRuns(simd)) continue;
    gopher::detail::useSimd(simd);
    // After some bytes already there, as a menu's items are.
    std::string owned = "{\"items\":[", viewed = owned;
    gopher::detail::appendJSON(owned, item);
    gopher::detail::appendJSON(viewed, view);
    if (owned.compare(10, std::string::npos, want) != 0 || viewed != owned ||
        gopher::detail::jsonSize(item) != want.size())
      std::abort();
  }
  gopher::detail::useSimd(gopher::detail::bestSimd());
  return 0;
}
