#include "microsocks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "process.h"
#include "server.h"

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// Whether something accepts a connection on ip:port now.
bool accepts(const std::string& ip, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *in;
  } else if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *in6;
  } else {
    return false;
  }
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

// Waits, a bounded time, until something accepts on ip:port, or the
// process `pid` has ended (then it is reaped, pid becomes -1, and false is
// the answer).
bool awaitProxy(const std::string& ip, int port, int& pid) {
  for (int i = 0; i < 500; ++i) {
    if (accepts(ip, port)) return true;
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    // A proxy starting up has no event to wait on from here.
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

Microsocks::Microsocks(const std::string& ip, std::vector<std::string> wrap,
                       const std::string& user, const std::string& password) {
  if (access(kMicrosocks, X_OK) != 0) {
    why_ = "microsocks is not installed (scripts/install-deps)";
    return;
  }
  char log[] = "/tmp/gopher-socks-XXXXXX";
  const int fd = mkstemp(log);
  if (fd >= 0) close(fd);
  log_ = log;
  // A port free a moment ago may be taken by a test running beside this
  // one before the proxy binds it: then the proxy ends, and another
  // port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const Listener free = listenOnLoopback(ip == "::1" ? AF_INET6 : AF_INET, 1);
    if (free.fd < 0) break;
    close(free.fd);
    port_ = free.port;
    std::vector<std::string> argv = wrap;
    for (std::string arg : {std::string(kMicrosocks), std::string("-i"), ip,
                            std::string("-p"), std::to_string(port_)})
      argv.push_back(arg);
    if (!user.empty())
      for (std::string arg :
           {std::string("-u"), user, std::string("-P"), password})
        argv.push_back(arg);
    pid_ = startProgram(argv, log_);
    if (pid_ > 0 && awaitProxy(ip, port_, pid_)) return;
    stopProgram(pid_);
    pid_ = -1;
  }
  std::ifstream in(log_);
  why_ = "microsocks did not start: " +
         std::string(std::istreambuf_iterator<char>(in), {});
}

Microsocks::~Microsocks() {
  stopProgram(pid_);
  if (!log_.empty()) unlink(log_.c_str());
}

}  // namespace testing_support
