// The mirror's command line: its flags and their ranges, read into the
// Settings of a run, with the messages that say what is wrong.
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "settings.h"

namespace mirror {

struct CommandLine {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::error;
  std::string message;  // for error: what is wrong, naming the flag
  std::string usage;    // the usage text, for help and error
  Settings settings;
  std::string dir;
};

// Reads the arguments after the program's name.
CommandLine parseCommandLine(const std::string& program,
                             const std::vector<std::string_view>& args);

// Why `pattern` is no pattern fnmatch(3) reads as meant ("" when it is):
// an unclosed "[", an unknown class, a lone "\" at the end.
std::string patternError(std::string_view pattern);

// "100", "64k", "1.5M", "2G": bytes, k, M and G being 1024 times the one
// before; nullopt when it does not read.
std::optional<std::uint64_t> parseSize(std::string_view text);

}  // namespace mirror
