#include "process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

namespace {

std::string readBack(int fd) {
  std::string out;
  char buf[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

}  // namespace

Outcome runProgram(const std::string& program, std::optional<std::string> argv0,
               const std::vector<std::string>& args, bool closedStdout) {
  Outcome run;
  const int out = memfd_create("stdout", MFD_CLOEXEC);
  const int err = memfd_create("stderr", MFD_CLOEXEC);
  int pipeFds[2] = {-1, -1};
  if (closedStdout && pipe2(pipeFds, O_CLOEXEC) == 0) close(pipeFds[0]);

  std::vector<std::string> storage;
  if (argv0) storage.push_back(*argv0);
  if (argv0) storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, closedStdout ? pipeFds[1] : out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  pid_t pid;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  if (rc != 0) {
    run.err = "spawn failed";
    close(out);
    close(err);
    return run;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = readBack(out);
  run.err = readBack(err);
  return run;
}

}  // namespace testing_support
