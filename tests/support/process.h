// Runs a program with its standard streams captured.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, if any
  std::string out, err;
};

// Runs `program` with argv[0] = argv0 (none at all when nullopt) and the
// given arguments, standard input empty. With closedStdout, standard output
// is a pipe whose reading end is already closed.
Outcome runProgram(const std::string& program, std::optional<std::string> argv0,
               const std::vector<std::string>& args, bool closedStdout = false);

}  // namespace testing_support
