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
                   const std::vector<std::string>& args,
                   bool closedStdout = false);

// Starts a program in the background with standard output and error
// appended to logPath; returns its pid, or -1.
int startProgram(const std::vector<std::string>& argv,
                 const std::string& logPath);

// Stops a program started by startProgram, and waits for it.
void stopProgram(int pid);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

// Waits, a bounded time, until something accepts on 127.0.0.1:port.
bool awaitListener(int port, int milliseconds = 10000);

}  // namespace testing_support
