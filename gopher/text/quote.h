// The quoted form that messages use for texts from outside (%q): a text
// between double quotes, with escapes for quotes, backslashes, control and
// unprintable characters and bytes that are not UTF-8.
#pragma once

#include <cstdint>      // std::uint32_t
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace gopher::detail {

std::string quote(std::string_view text);
void appendQuoted(std::string& out, std::string_view text);

// Whether a code point stands unescaped: a letter, mark, number, punctuation
// or symbol, or the ASCII space.
bool isPrintable(std::uint32_t cp) noexcept;

}  // namespace gopher::detail
