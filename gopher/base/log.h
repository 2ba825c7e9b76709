// The diagnostic log on standard error: "YYYY/MM/DD HH:MM:SS message", in
// local time, one whole line per message.
#pragma once

#include <string_view>  // std::string_view

namespace gopher::detail {

// Writes one line, adding a line feed unless the message ends in one.
// Lines from several threads never interleave.
void logLine(std::string_view message);

}  // namespace gopher::detail
