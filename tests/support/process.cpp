#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fixtures.h"
#include "server.h"

extern char** environ;

namespace testing_support {

namespace {

// An argument vector for exec, pointing into `args`, ending in null.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

Outcome runProgram(const std::string& program, std::optional<std::string> argv0,
                   const std::vector<std::string>& args, bool closedStdout) {
  Outcome run;
  const int out = memfd_create("stdout", MFD_CLOEXEC);
  const int err = memfd_create("stderr", MFD_CLOEXEC);
  int pipeFds[2] = {-1, -1};
  if (closedStdout && pipe2(pipeFds, O_CLOEXEC) == 0) close(pipeFds[0]);

  // Without argv0 the vector is empty: not even a program name.
  std::vector<std::string> storage;
  if (argv0) {
    storage.push_back(*argv0);
    storage.insert(storage.end(), args.begin(), args.end());
  }
  std::vector<char*> argv = argvOf(storage);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, closedStdout ? pipeFds[1] : out,
                                   1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  pid_t pid;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                             argv.data(), environ);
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
  run.out = drain(out);
  run.err = drain(err);
  return run;
}

int startProgram(const std::vector<std::string>& args,
                 const std::string& logPath) {
  std::vector<std::string> storage = args;
  std::vector<char*> argv = argvOf(storage);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A process group of its own, so that stopping it stops its children.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  const int rc =
      posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

void stopProgram(int pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  kill(-pid, SIGKILL);  // whatever of the group is still there
}

int freeLoopbackPort() {
  const Listener l = listenOnLoopback(AF_INET, 1);
  if (l.fd >= 0) close(l.fd);
  return l.fd >= 0 ? l.port : -1;
}

bool awaitListener(int port, int milliseconds) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < until) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool up =
        connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
    close(fd);
    if (up) return true;
    // A server starting up has no event to wait on from here; poll gently.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testing_support
