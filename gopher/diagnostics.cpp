#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/detail/log.h"
#include "gopher/detail/quote.h"
#include "gopher/gopher.h"

namespace gopher {

std::string Quote(std::string_view text) { return detail::quote(text); }

void Log(std::string_view message) noexcept {
  try {
    detail::logLine(message);
  } catch (...) {
    // No memory to compose the line: there is nowhere else to say so.
  }
}

}  // namespace gopher
