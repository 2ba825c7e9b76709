// Decimal integers as menus and URIs write them, with the messages of a
// failed reading.
#pragma once

#include <cstdint>      // std::int64_t
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/result.h"

namespace gopher::detail {

// Reads an optional '+' or '-' and one or more ASCII digits, nothing else,
// into a signed integer of `bits` bits (32 or 64). Fails with
//   number: parsing "<text, quoted>": invalid syntax
//   number: parsing "<text, quoted>": value out of range
// A text that is both malformed and too long reports the syntax.
Result<std::int64_t> parseInteger(std::string_view text, int bits);

// Appends v in decimal: '-' for a negative value, no '+', no leading zeros.
void appendInteger(std::string& out, std::int64_t v);

}  // namespace gopher::detail
