/*
 * Turns command-line arguments into boolean settings and a list of positional strings. Flags are
 * registered first; parsing then writes through their stored pointers as it goes, so an error or a
 * help request leaves earlier flags already set and the positional list unchanged.
 */
#include "flags.h"

#include <gopher/gopher.h>

#include <optional>  // std::optional

namespace client {

namespace {

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::addBool(std::string name, bool* target, std::string description) {
  // Only the pointer is kept: the target must outlive every later parse.
  flags_.push_back({std::move(name), std::move(description), target});
}

FlagSet::Outcome FlagSet::fail(std::string message) {
  message_ = std::move(message);
  return Outcome::error;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string_view>& args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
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
      return fail("bad flag syntax: " + std::string(arg));

    std::optional<std::string_view> value;
    // Splits at the first '=': "-json=a=b" gives the name "json" and the value "a=b", and "-json="
    // an empty value, which parseBool rejects.
    if (const std::size_t eq = name.find('=', 1);
        eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = nullptr;
    // Without a break, the last of two flags registered under one name wins.
    for (const Flag& f : flags_)
      if (f.name == name) flag = &f;
    if (flag == nullptr) {
      // Reached only after the lookup fails, so a registered "h" or "help" takes precedence.
      if (name == "h" || name == "help") return Outcome::help;
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // A bare flag never takes the next argument: "-json false" sets true and leaves "false"
    // positional.
    if (!value) {
      *flag->target = true;
      continue;
    }
    const std::optional<bool> b = parseBool(*value);
    if (!b) {
      return fail("invalid boolean value " + gopher::Quote(*value) + " for -" +
                  std::string(name) + ": parse error");
    }
    *flag->target = *b;
  }
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::parsed;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag& f : flags_) {
    out += "  -";
    out += f.name;
    out += "\n    \t";
    out += f.description;
    out += '\n';
  }
  return out;
}

}  // namespace client
