/*
 * Tells gopher+ attributes by their first bytes and boils them down, line by line, to one string
 * that can be compared between runs.
 */
#include "attributes.h"

namespace mirror {

bool isAttributes(std::string_view reply) {
  return reply.substr(0, 2) == "+-" || reply.substr(0, 6) == "+INFO:";
}

std::string attributeStamp(std::string_view reply) {
  std::string date, sizes;
  bool views = false;
  while (!reply.empty()) {
    const std::size_t lf = reply.find('\n');
    std::string_view line = reply.substr(0, lf);
    reply.remove_prefix(lf == std::string_view::npos ? reply.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Any other line starting with + ends the views, so bracketed values in later blocks are not
    // taken for sizes.
    if (!line.empty() && line[0] == '+') views = line == "+VIEWS:";
    const std::size_t open = line.rfind('<'), close = line.rfind('>');
    if (open == std::string_view::npos || close == std::string_view::npos ||
        close < open)
      continue;
    const std::string_view inside = line.substr(open + 1, close - open - 1);
    if (line.substr(0, 10) == " Mod-Date:")
      date = inside;
    else if (views && line[0] == ' ')
      (sizes += ' ') += inside;
  }
  // Each size brought its own leading blank, so no separator is needed.
  return date.empty() ? "" : date + sizes;
}

}  // namespace mirror
