// measure: runs one command and writes its wall time, CPU time and peak
// resident memory to a file, for scripts/bench-compare:
//
//   measure RESULT COMMAND [ARG]...
//
// RESULT gets one line: "wall_seconds user_seconds system_seconds
// peak_bytes exit_code". The command inherits the standard descriptors, so
// the caller decides where its output goes.
//
// A child's peak memory starts from the memory of the process that spawned
// it (the kernel records the old image's peak at exec), so the figure is
// only the command's own when the spawner is small: this program, not the
// script's interpreter.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RESULT COMMAND [ARG]...\n", argv[0]);
    return 2;
  }
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = 0;
  if (const int e =
          posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ)) {
    std::fprintf(stderr, "measure: cannot run %s: error %d\n", argv[2], e);
    return 127;
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 127;
  clock_gettime(CLOCK_MONOTONIC, &end);

  const double wall = static_cast<double>(end.tv_sec - start.tv_sec) +
                      static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  const int code =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 127;
  std::fprintf(out, "%.9f %.6f %.6f %ld %d\n", wall, seconds(usage.ru_utime),
               seconds(usage.ru_stime), usage.ru_maxrss * 1024L, code);
  return std::fclose(out) == 0 ? 0 : 127;
}
