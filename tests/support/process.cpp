#include "process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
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

// What posix_spawn does for Running, and then the resource limits, which
// it cannot set. Between fork and exec only async-signal-safe calls.
int forkWithLimits(int& pid, const std::string& program,
                   std::vector<char*>& argv, std::vector<char*>& envp,
                   int childOut, int childErr, const Streams& streams) {
  pid = fork();
  if (pid < 0) return errno;
  if (pid > 0) return 0;
  const int null = open("/dev/null", O_RDONLY);
  if (null != 0) {
    dup2(null, 0);
    close(null);
  }
  for (const auto& [from, to] : {std::pair{childOut, 1}, {childErr, 2}}) {
    if (from == to)
      fcntl(to, F_SETFD, 0);
    else
      dup2(from, to);
  }
  for (int fd : streams.closed) close(fd);
  for (const Streams::Limit& l : streams.limits) {
    const rlimit limit{static_cast<rlim_t>(l.value),
                       static_cast<rlim_t>(l.value)};
    if (setrlimit(static_cast<decltype(RLIMIT_FSIZE)>(l.resource), &limit) != 0)
      _exit(127);
  }
  execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}

}  // namespace

Outcome runProgram(const std::string& program, std::optional<std::string> argv0,
                   const std::vector<std::string>& args, bool closedStdout) {
  Streams streams;
  if (closedStdout) streams.out = Streams::Out::closedPipe;
  return runProgram(program, std::move(argv0), args, streams);
}

Outcome runProgram(const std::string& program, std::optional<std::string> argv0,
                   const std::vector<std::string>& args,
                   const Streams& streams) {
  return Running(program, std::move(argv0), args, streams).wait();
}

Running::Running(const std::string& program, std::optional<std::string> argv0,
                 const std::vector<std::string>& args, const Streams& streams)
    : kind_(streams.out) {
  // The child's ends; the parent keeps out_ and err_ to read from.
  int childOut = -1, childErr = -1;
  int pipeFds[2] = {-1, -1};
  switch (streams.out) {
    case Streams::Out::memory:
      out_ = memfd_create("stdout", MFD_CLOEXEC);
      childOut = out_;
      break;
    case Streams::Out::pipe:
    case Streams::Out::closedPipe:
      if (pipe2(pipeFds, O_CLOEXEC) == 0) {
        childOut = pipeFds[1];
        if (streams.out == Streams::Out::pipe) {
          out_ = pipeFds[0];
        } else {
          close(pipeFds[0]);
        }
      }
      break;
    case Streams::Out::descriptor:
      childOut = streams.descriptor;
      break;
  }
  int errPipe[2] = {-1, -1};
  if (streams.errToOut) {
    childErr = childOut;
  } else if (streams.errClosed) {
    if (pipe2(errPipe, O_CLOEXEC) == 0) {
      close(errPipe[0]);
      childErr = errPipe[1];
    }
  } else {
    err_ = memfd_create("stderr", MFD_CLOEXEC);
    childErr = err_;
  }

  // Without argv0 the vector is empty: not even a program name.
  std::vector<std::string> storage;
  if (argv0) {
    storage.push_back(*argv0);
    storage.insert(storage.end(), args.begin(), args.end());
  }
  std::vector<char*> argv = argvOf(storage);
  std::vector<std::string> envStorage;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const auto named = [&](const std::string& added) {
      const std::size_t eq = added.find('=');
      return entry.substr(0, eq + 1) ==
             std::string_view(added).substr(0, eq + 1);
    };
    if (std::none_of(streams.env.begin(), streams.env.end(), named))
      envStorage.emplace_back(entry);
  }
  envStorage.insert(envStorage.end(), streams.env.begin(), streams.env.end());
  std::vector<char*> envp = argvOf(envStorage);

  int rc = 0;
  if (streams.limits.empty()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, childOut, 1);
    posix_spawn_file_actions_adddup2(&actions, childErr, 2);
    for (int fd : streams.closed)
      posix_spawn_file_actions_addclose(&actions, fd);
    rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(),
                     envp.data());
    posix_spawn_file_actions_destroy(&actions);
  } else {
    rc = forkWithLimits(pid_, program, argv, envp, childOut, childErr, streams);
  }
  for (int fd : {pipeFds[1], errPipe[1]})
    if (fd >= 0) close(fd);
  if (rc != 0) {
    pid_ = -1;
    failed_ = "spawn failed";
  }
}

Running::~Running() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
  for (int fd : {out_, err_})
    if (fd >= 0) close(fd);
}

Outcome Running::wait() {
  Outcome run;
  if (pid_ < 0) {
    run.err = failed_;
    return run;
  }
  // A pipe is read while the program runs, so that it never fills.
  if (kind_ == Streams::Out::pipe && out_ >= 0) {
    char buf[65536];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      run.out.append(buf, static_cast<std::size_t>(n));
    }
    close(out_);
    out_ = -1;
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  if (kind_ == Streams::Out::memory && out_ >= 0) {
    run.out = drain(out_);
    out_ = -1;
  }
  if (err_ >= 0) {
    run.err = drain(err_);
    err_ = -1;
  }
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

namespace {
constexpr const char* kPortLocks = "/tmp/gopher-test-ports";
}  // namespace

int freeLoopbackPort() {
  // Below the kernel's ephemeral range, which the suite's own connections
  // draw from: a port found free there may be a client's a moment later,
  // and a connect to it from a port of the same number meets itself.
  static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u};
  // A port found free is free for every test process running at once:
  // two may pick it before either's server binds it, and the loser's
  // check then meets the winner's server. A lock on a file named for the
  // port, held until this process ends, gives it to one of them.
  static const bool dir = mkdir(kPortLocks, 0777) == 0 || errno == EEXIST;
  for (int tries = 0; tries < 512; ++tries) {
    const int port = 20000 + static_cast<int>(next++ % 12000u);
    if (dir) {
      const std::string name =
          std::string(kPortLocks) + "/" + std::to_string(port);
      const int lock = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      // A folder another user made and keeps to itself: no lock, as before.
      if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) {
        close(lock);
        continue;
      }
      // Kept open: the lock lasts as long as the process that may serve it.
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free =
        bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
    close(fd);
    if (free) return port;
  }
  return -1;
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
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
    // A connection from the port itself is TCP's simultaneous open with no
    // server at all.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (up && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
      up = ntohs(local.sin_port) != port;
    close(fd);
    if (up) return true;
    // A server starting up has no event to wait on from here; poll gently.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testing_support
