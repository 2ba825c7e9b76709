// The command-line flag parser: flags written -name, --name, -name=value or
// --name=value before the positional arguments. A flag that takes a value
// (a number, a duration, a text) may also have it in the next argument:
// -name value.
#pragma once

#include <chrono>       // std::chrono::milliseconds
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace common {

class FlagSet {
 public:
  enum class Outcome { parsed, help, error };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a boolean flag whose value lands in *target (false until set).
  void addBool(std::string name, bool* target, std::string description);
  // A decimal number from min to max. What *target holds when registered
  // is the default, shown in the usage unless it is 0 or out of range.
  void addInt(std::string name, long long* target, long long min, long long max,
              std::string description);
  // A duration: decimal numbers, each with a unit (h, m, s, ms), such as
  // "10s", "1.5s", "1m30s" or "250ms"; "0" alone is none. The default is
  // shown unless it is 0, and so is a text's unless it is empty.
  void addDuration(std::string name, std::chrono::milliseconds* target,
                   std::string description);
  void addString(std::string name, std::string* target,
                 std::string description);
  // A text that may be given more than once: each lands at the end of
  // *target.
  void addStrings(std::string name, std::vector<std::string>* target,
                  std::string description);
  // A value that does not read is refused with what it needs ("-wait 5: a
  // duration needs a unit: 5s") rather than "invalid value ... parse error".
  void explainValues() { explain_ = true; }
  // A line of its own after "Usage of <program>:", such as
  // "<program> [flags] URI DIR".
  void setSynopsis(std::string synopsis) { synopsis_ = std::move(synopsis); }

  // Parses the arguments after the program name. Parsing stops at the first
  // argument that is empty, "-" or does not begin with '-' (it and all after
  // it are positional) or after "--". On `error`, message() says why, with
  // the password of any URI it quotes hidden (gopher::MaskPassword).
  Outcome parse(const std::vector<std::string_view>& args);

  const std::vector<std::string>& positional() const { return positional_; }
  const std::string& message() const { return message_; }
  // "Usage of <program>:", the synopsis if set, and one entry per flag.
  std::string usage() const;

 private:
  enum class Kind { boolean, integer, duration, text, texts };
  struct Flag {
    std::string name, description;
    Kind kind;
    void* target;
    long long min = 0, max = 0;
    std::string shownDefault;  // empty: none shown
  };

  Outcome fail(std::string message);
  // Stores a value given for a flag that takes one; false when it does
  // not read.
  bool assign(const Flag& flag, std::string_view value);
  // What a value refused by assign() needs.
  static std::string needs(const Flag& flag, std::string_view value);

  std::string program_, synopsis_;
  std::vector<Flag> flags_;
  std::vector<std::string> positional_;
  std::string message_;
  bool explain_ = false;
};

}  // namespace common
