// Any text as a URI: the parser and Get's split never crash, every refusal
// carries a message, and what they accept is a request Get could send.
// What they accept, ToURI writes back as a URI that reads as the same item,
// unless its port is outside 0 to 65535 or it leaves Gopher (a terminal
// session, a "URL:" link). The percent codec gives back any text it
// encoded, and refuses only a bad escape.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gopher/gopher.h"
#include "gopher/uri/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto encoded = gopher::PercentEncode(text);
  if (!encoded) std::abort();
  auto roundTrip = gopher::PercentDecode(*encoded);
  if (!roundTrip || *roundTrip != text) std::abort();
  auto decoded = gopher::PercentDecode(text);
  if (!decoded &&
      decoded.error().message().rfind("invalid URL escape ", 0) != 0)
    std::abort();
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

  const gopher::Item& target = item->Target;
  auto written = gopher::ToURI(target);
  if (target.Selector.starts_with("URL:")) {
    if (!written || *written != target.Selector.substr(4)) std::abort();
    return 0;
  }
  const bool portFits = target.Port >= 0 && target.Port <= 65535;
  if (written.ok() != portFits) std::abort();
  if (!written) return 0;
  if (target.Type == gopher::TELNET || target.Type == gopher::TN3270) {
    if (written->rfind(
            target.Type == gopher::TELNET ? "telnet://" : "tn3270://", 0) != 0)
      std::abort();
    return 0;
  }
  auto back = gopher::ParseURI(*written);
  if (!back || back->TLS) std::abort();
  // A host in brackets ("gopher://[[::1]]/" gives "[::1]") comes back
  // without them, naming the same server.
  std::string_view host = target.Host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (back->Target.Type != target.Type ||
      back->Target.Selector != target.Selector || back->Target.Host != host ||
      back->Target.Port != target.Port)
    std::abort();
  return 0;
}
