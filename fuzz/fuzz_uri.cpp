// Any text as a URI: the parser and Get's split never crash, every refusal
// carries a message, and what they accept is a request Get could send.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gopher/detail/uri.h"
#include "gopher/gopher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto uri = gopher::detail::parseUri(text);
  if (!uri) {
    if (uri.error().message().rfind("parse ", 0) != 0) std::abort();
  } else {
    for (char c : uri->scheme)
      if (c >= 'A' && c <= 'Z') std::abort();
  }
  auto item = gopher::ParseURI(text);
  if (!item) {
    if (item.error().message().empty()) std::abort();
    return 0;
  }
  if (!uri || (uri->scheme != "gopher" && uri->scheme != "gophers"))
    std::abort();
  if (item->Target.Port < INT32_MIN || item->Target.Port > INT32_MAX)
    std::abort();
  return 0;
}
