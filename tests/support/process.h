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

// Where a program run by runProgram writes, and what else it gets.
struct Streams {
  enum class Out {
    memory,      // a memory file, read into Outcome::out at the end
    pipe,        // a pipe, read into Outcome::out as it comes
    closedPipe,  // a pipe whose reading end is already closed
    descriptor,  // `descriptor`, the caller's (Outcome::out stays empty)
  };
  Out out = Out::memory;
  int descriptor = -1;
  // Standard error goes where standard output goes (as with 2>&1), and
  // Outcome::err stays empty.
  bool errToOut = false;
  // Standard error is a pipe whose reading end is already closed.
  bool errClosed = false;
  // Added to the environment: "NAME=value".
  std::vector<std::string> env = {};
  // Standard descriptors (0, 1, 2) the program starts with closed.
  std::vector<int> closed = {};
  // Resource limits set in the child before it runs the program, soft and
  // hard alike: {RLIMIT_FSIZE, 65536} is ulimit -f 64.
  struct Limit {
    int resource;
    unsigned long long value;
  };
  std::vector<Limit> limits = {};
};

// Runs `program` with argv[0] = argv0 (none at all when nullopt) and the
// given arguments, standard input empty. With closedStdout, standard output
// is a pipe whose reading end is already closed.
Outcome runProgram(const std::string& program, std::optional<std::string> argv0,
                   const std::vector<std::string>& args,
                   bool closedStdout = false);
Outcome runProgram(const std::string& program, std::optional<std::string> argv0,
                   const std::vector<std::string>& args,
                   const Streams& streams);

// A program started as runProgram would, without waiting for it.
class Running {
 public:
  Running(const std::string& program, std::optional<std::string> argv0,
          const std::vector<std::string>& args, const Streams& streams);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  int pid() const { return pid_; }
  // Waits for the end (reading a pipe on the way) and gives the outcome.
  Outcome wait();

 private:
  Streams::Out kind_;
  int pid_ = -1, out_ = -1, err_ = -1;
  std::string failed_;
};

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
