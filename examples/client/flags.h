// The command-line flag parser: boolean flags written -name, --name,
// -name=value or --name=value before the positional arguments.
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace client {

class FlagSet {
 public:
  enum class Outcome { parsed, help, error };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers a boolean flag whose value lands in *target (false until set).
  void addBool(std::string name, bool* target, std::string description);

  // Parses the arguments after the program name. Parsing stops at the first
  // argument that is empty, "-" or does not begin with '-' (it and all after
  // it are positional) or after "--". On `error`, message() says why.
  Outcome parse(const std::vector<std::string_view>& args);

  const std::vector<std::string>& positional() const { return positional_; }
  const std::string& message() const { return message_; }
  // "Usage of <program>:" and one entry per flag.
  std::string usage() const;

 private:
  struct Flag {
    std::string name, description;
    bool* target;
  };

  Outcome fail(std::string message);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> positional_;
  std::string message_;
};

}  // namespace client
