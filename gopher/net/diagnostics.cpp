/*
 * Offers the library's internal UTF-8, quoting, password-masking and logging helpers as public
 * functions; the appending Quote reports lack of memory as an Error, and Log drops it.
 */
#include <new>          // std::bad_alloc
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/base/log.h"
#include "gopher/gopher.h"
#include "gopher/net/socks.h"
#include "gopher/text/items.h"
#include "gopher/text/quote.h"
#include "gopher/text/utf8.h"

namespace gopher {

std::size_t UTF8Length(std::string_view text) noexcept {
  // An empty view may have a null data pointer.
  if (text.empty()) return 0;
  return detail::utf8Length(reinterpret_cast<const unsigned char*>(text.data()),
                            text.size());
}

std::string Quote(std::string_view text) { return detail::quote(text); }

Result<void> Quote(std::string& out, std::string_view text) noexcept {
  // Kept to undo a partial append, so that a failure leaves the caller's text as it was.
  const std::size_t size = out.size();
  try {
    detail::appendQuoted(out, text);
    return {};
  } catch (const std::bad_alloc&) {
    out.resize(size);  // shorter: no allocation
    return detail::outOfMemory(detail::messages::outOfMemoryQuotingAText);
  }
}

std::string MaskPassword(std::string_view uri) {
  return detail::maskPassword(uri);
}

void Log(std::string_view message) noexcept {
  try {
    detail::logLine(message);
  } catch (...) {
    // No memory to compose the line: there is nowhere else to say so.
  }
}

}  // namespace gopher
