/*
 * Reads signed decimal text into a 64-bit integer held to a chosen width, and writes integers back
 * as text. Reading makes two passes, syntax first and value second, and a failure in either
 * becomes an Invalid error that quotes the input.
 */
#include "gopher/text/number.h"

#include <charconv>  // std::to_chars

#include "gopher/text/quote.h"

namespace gopher::detail {

namespace {

Error numberError(std::string_view text, std::string_view reason) {
  std::string message = "number: parsing ";
  appendQuoted(message, text);
  message += ": ";
  message += reason;
  return Error(ErrorKind::Invalid, std::move(message));
}

}  // namespace

Result<std::int64_t> parseInteger(std::string_view text, int bits) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return numberError(text, "invalid syntax");
  // This pass ends before any arithmetic, so 99999999999x fails on syntax, not on range.
  for (char c : digits)
    if (c < '0' || c > '9') return numberError(text, "invalid syntax");

  // Accumulate the magnitude as unsigned, so the most negative value fits.
  const std::uint64_t limit = negative ? std::uint64_t{1} << (bits - 1)
                                       : (std::uint64_t{1} << (bits - 1)) - 1;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so magnitude never wraps. For 32 bits the limit is 2147483647:
    // 214748364 accepts a following 7 and refuses an 8, which the negative limit, one higher,
    // accepts.
    if (magnitude > (limit - d) / 10)
      return numberError(text, "value out of range");
    magnitude = magnitude * 10 + d;
  }
  // Negate in unsigned arithmetic: -(2^63) has no positive twin.
  return negative ? static_cast<std::int64_t>(0 - magnitude)
                  : static_cast<std::int64_t>(magnitude);
}

void appendInteger(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold every 64-bit value
  out.append(buf, end);
}

}  // namespace gopher::detail
