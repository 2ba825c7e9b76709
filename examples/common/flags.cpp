/*
 * Turns an argument list into values written straight into variables the caller owns. The add
 * functions record a flag's name, kind and an untyped pointer to its variable; parse then looks
 * each name up and stores the value through that pointer, so flags are registered before parse
 * runs and their variables must outlive it. Booleans are settled in parse itself, the other kinds
 * in assign. A refusal goes through fail, which keeps the message for the caller; flags before the
 * refused one have been stored by then.
 */
#include "flags.h"

#include <gopher/gopher.h>

#include <charconv>  // std::from_chars
#include <optional>  // std::optional

namespace common {

namespace {

// Exact spellings only: "tRUE", "yes" and the empty text that "-name=" gives are nullopt, which
// parse turns into an error.
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

std::optional<long long> parseInt(std::string_view v) {
  long long n = 0;
  // The empty test has to come first, since v[0] needs a character to read.
  if (v.empty() || v[0] == '+') return std::nullopt;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot use, so success alone is not enough: "12x"
  // reads as 12 but leaves end before the x and is refused. A number too large for long long sets
  // ec.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// A sequence of <decimal>[.<decimal>]<unit>, in milliseconds, with any
// fraction of a millisecond rounded up.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view v) {
  // The one number taken without a unit; "0.0" goes on to the loop and is refused there for
  // lacking one.
  if (v == "0") return std::chrono::milliseconds(0);
  if (v.empty()) return std::nullopt;
  // Keeps the cast to long long at the end in range, as 1e15 is far below its maximum of about
  // 9.2e18.
  constexpr long double kLimit = 1e15;  // milliseconds, some 30,000 years
  long double total = 0;
  while (!v.empty()) {
    std::size_t i = 0;
    long double number = 0, scale = 1;
    bool digits = false;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, digits = true)
      number = number * 10 + (v[i] - '0');
    if (i < v.size() && v[i] == '.') {
      // Each place is worth a tenth of the one before: "1.25" adds 2 * 0.1, then 5 * 0.01. Because
      // digits is shared with the loop above, ".5s" and "5.s" both read, while "." alone does not.
      for (++i; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, digits = true)
        number += (v[i] - '0') * (scale /= 10);
    }
    // A very long run of digits grows at worst to infinity, which the limit refuses as well. A
    // sign ends up here too, as no digit precedes it.
    if (!digits || number > kLimit) return std::nullopt;
    v.remove_prefix(i);
    std::size_t unit = 0;
    // The unit runs up to the next digit or dot, so "1m30s" splits into "m" and "s", and "ms" is
    // compared whole rather than taken for "m".
    while (unit < v.size() && (v[unit] < '0' || v[unit] > '9') &&
           v[unit] != '.')
      ++unit;
    const std::string_view u = v.substr(0, unit);
    long double ms;
    if (u == "h")
      ms = 3600e3;
    else if (u == "m")
      ms = 60e3;
    else if (u == "s")
      ms = 1e3;
    else if (u == "ms")
      ms = 1;
    else
      return std::nullopt;
    v.remove_prefix(unit);
    total += number * ms;
    if (total > kLimit) return std::nullopt;
  }
  long long whole = static_cast<long long>(total);
  // The cast cut the fraction off, so 0.2 ms became 0; stepping up makes it 1, and a short wait
  // does not turn into none.
  if (static_cast<long double>(whole) < total) ++whole;
  return std::chrono::milliseconds(whole);
}

// Both forms can be read back by parseDuration: 90000 gives "90s" and 1500 gives "1500ms".
std::string showDuration(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// An argument as a message shows it: the password of a URI given as the
// value hidden.
std::string masked(std::string_view arg) {
  // Only the first '=' divides name from value, so that MaskPassword sees the URI from its
  // beginning, whatever '=' it holds itself.
  const std::size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return gopher::MaskPassword(arg);
  return std::string(arg.substr(0, eq + 1)) +
         gopher::MaskPassword(arg.substr(eq + 1));
}

}  // namespace

void FlagSet::addBool(std::string name, bool* target, std::string description) {
  // The empty last field means no default is shown, even for a variable that starts out true.
  flags_.push_back({std::move(name), std::move(description), Kind::boolean,
                    target, 0, 0, ""});
}

void FlagSet::addInt(std::string name, long long* target, long long min,
                     long long max, std::string description) {
  // A starting value outside min to max, which assign would refuse to store, lets a caller tell
  // afterwards that the flag was not given.
  flags_.push_back({std::move(name), std::move(description), Kind::integer,
                    target, min, max,
                    *target != 0 && *target >= min && *target <= max
                        ? std::to_string(*target)
                        : ""});
}

void FlagSet::addDuration(std::string name, std::chrono::milliseconds* target,
                          std::string description) {
  flags_.push_back({std::move(name), std::move(description), Kind::duration,
                    target, 0, 0,
                    target->count() != 0 ? showDuration(*target) : ""});
}

void FlagSet::addString(std::string name, std::string* target,
                        std::string description) {
  flags_.push_back({std::move(name), std::move(description), Kind::text, target,
                    0, 0, *target});
}

void FlagSet::addStrings(std::string name, std::vector<std::string>* target,
                         std::string description) {
  flags_.push_back(
      {std::move(name), std::move(description), Kind::texts, target, 0, 0, ""});
}

// Runs only after assign has refused the value, so a kind other than integer is a duration here,
// and an integer that reads is one out of range: 70000 for 1 to 65535 gets "must be between 1 and
// 65535".
std::string FlagSet::needs(const Flag& flag, std::string_view value) {
  std::string out = "-" + flag.name;
  out += ' ';
  out += gopher::MaskPassword(value);
  out += ": ";
  if (flag.kind == Kind::integer) {
    if (parseInt(value))
      return out + "must be between " + std::to_string(flag.min) + " and " +
             std::to_string(flag.max);
    return out + "not a whole number";
  }
  // A number alone, the commonest slip: say which unit it lacks.
  const bool number =
      !value.empty() &&
      value.find_first_not_of("0123456789.") == std::string_view::npos;
  if (number)
    return out + "a duration needs a unit: " + std::string(value) + "s";
  return out +
         "not a duration (numbers, each with a unit, h, m, s or ms, "
         "such as 1m30s)";
}

// The kind recorded at registration decides which type the untyped target is cast back to, so the
// two must agree. Nothing is written when the value is refused, and the variable keeps what it
// had.
bool FlagSet::assign(const Flag& flag, std::string_view value) {
  switch (flag.kind) {
    case Kind::boolean:
      break;
    case Kind::integer: {
      const std::optional<long long> n = parseInt(value);
      if (!n || *n < flag.min || *n > flag.max) return false;
      *static_cast<long long*>(flag.target) = *n;
      return true;
    }
    case Kind::duration: {
      const auto d = parseDuration(value);
      if (!d) return false;
      *static_cast<std::chrono::milliseconds*>(flag.target) = *d;
      return true;
    }
    case Kind::text:
      *static_cast<std::string*>(flag.target) = std::string(value);
      return true;
    case Kind::texts:
      // Appends, so texts already in the vector at registration stay in front of those given.
      static_cast<std::vector<std::string>*>(flag.target)->emplace_back(value);
      return true;
  }
  return false;
}

FlagSet::Outcome FlagSet::fail(std::string message) {
  message_ = std::move(message);
  return Outcome::error;
}

// Walks the arguments with one index, which a value in the next argument moves on by an extra
// step; where it stops, the positional arguments begin.
FlagSet::Outcome FlagSet::parse(const std::vector<std::string_view>& args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The size test also guarantees that arg[1], read below, exists.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail("bad flag syntax: " + masked(arg));

    std::optional<std::string_view> value;
    // The first '=' splits, so "-uri=a?b=c" gives the name "uri" and the value "a?b=c". "-name="
    // leaves value set but empty, unlike "-name", which leaves it unset.
    if (const std::size_t eq = name.find('=', 1);
        eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = nullptr;
    // There is no early exit, so of two flags registered under one name the later wins.
    for (const Flag& f : flags_)
      if (f.name == name) flag = &f;
    if (flag == nullptr) {
      // Tested only once the lookup has failed, so a program may register an -h or -help of its
      // own.
      if (name == "h" || name == "help") return Outcome::help;
      return fail("flag provided but not defined: -" +
                  gopher::MaskPassword(name));
    }
    if (flag->kind != Kind::boolean) {
      if (!value) {
        if (i + 1 == args.size())
          return fail("flag needs an argument: -" + std::string(name));
        // Taken whatever it looks like: "-n -5" gives n the value "-5", and even "--" is a value
        // here.
        value = args[++i];
      }
      if (!assign(*flag, *value)) {
        if (explain_) return fail(needs(*flag, *value));
        return fail("invalid value " +
                    gopher::Quote(gopher::MaskPassword(*value)) +
                    " for flag -" + std::string(name) + ": parse error");
      }
      continue;
    }
    // A boolean takes a value only after '='. In "-v false" the flag becomes true and "false" is
    // the first positional argument.
    bool* target = static_cast<bool*>(flag->target);
    if (!value) {
      *target = true;
      continue;
    }
    const std::optional<bool> b = parseBool(*value);
    if (!b && explain_) {
      std::string why = "-";
      why += name;
      why += ' ';
      why += gopher::MaskPassword(*value);
      why += ": not true or false (true, t, 1, false, f, 0)";
      return fail(why);
    }
    if (!b) {
      return fail("invalid boolean value " +
                  gopher::Quote(gopher::MaskPassword(*value)) + " for -" +
                  std::string(name) + ": parse error");
    }
    *target = *b;
  }
  // The index is now past the flags and a dropped "--"; at the end of args the range is empty. The
  // views are copied into strings, replacing those of an earlier parse.
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::parsed;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  if (!synopsis_.empty()) out += "  " + synopsis_ + "\n";
  for (const Flag& f : flags_) {
    out += "  -";
    out += f.name;
    switch (f.kind) {
      case Kind::boolean:
        break;
      case Kind::integer:
        out += " int";
        break;
      case Kind::duration:
        out += " duration";
        break;
      case Kind::text:
        out += " string";
        break;
      case Kind::texts:
        out += " string (may be given more than once)";
        break;
    }
    out += "\n    \t";
    out += f.description;
    // The default was turned into text at registration, so this does not show what parse has
    // stored since. Only texts are quoted.
    if (!f.shownDefault.empty()) {
      out += " (default ";
      out +=
          f.kind == Kind::text ? gopher::Quote(f.shownDefault) : f.shownDefault;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

}  // namespace common
