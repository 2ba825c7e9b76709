// gopher-serve: a small static gopher server on loopback, for the demo, the
// comparison scripts and the engine's benchmark. It serves one folder:
//
//   gopher-serve ROOT [--port N] [--idle SECONDS] [--threads N]
//
// A selector names a path under ROOT. A folder answers with its file
// "gophermap", in which @HOST@ and @PORT@ stand for this server; a file
// answers with its bytes. "/search<TAB>words" answers a menu of the files
// whose names hold the words. It prints "listening on 127.0.0.1:PORT" once
// ready and exits after --idle seconds (default 60) with no connection
// open.
//
// Each thread (--threads, default 1) has a listener of its own on the same
// port (SO_REUSEPORT shares the connections out) and an epoll loop that
// serves thousands of connections at once, so that a benchmark of many
// clients measures them and not the server. Files go out by sendfile; a
// gophermap up to 1 MiB is prepared once (and again when it changes), a
// bigger one streams from disk with its placeholders replaced, so that a
// reply of gigabytes goes out at the speed of the page cache and the
// server stays a few megabytes in size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "loop.h"
#include "reply.h"

namespace fs = std::filesystem;

namespace {

// A listener on 127.0.0.1:port; -1 with the reason printed.
int listenOn(std::uint16_t port, bool shared) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (shared) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      listen(fd, 4096) < 0) {
    std::perror("listen on 127.0.0.1");
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s ROOT [--port N] [--idle SECONDS] [--threads N]\n",
                 argv[0]);
    return 2;
  }
  // A reader that leaves early must not end the server: sendfile has no
  // MSG_NOSIGNAL.
  signal(SIGPIPE, SIG_IGN);
  // Thousands of connections at once need as many descriptors.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  const fs::path root = fs::absolute(argv[1]);
  int port = 0, threads = 1;
  serve::Idle idle;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle") == 0)
      idle.Seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0)
      threads = std::max(1, std::atoi(argv[i + 1]));
  }

  std::vector<int> listeners;
  listeners.push_back(listenOn(static_cast<std::uint16_t>(port), threads > 1));
  if (listeners[0] < 0) return 1;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(listeners[0], reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    std::perror("listen on 127.0.0.1");
    return 1;
  }
  while (static_cast<int>(listeners.size()) < threads) {
    listeners.push_back(listenOn(ntohs(addr.sin_port), true));
    if (listeners.back() < 0) return 1;
  }
  const std::string host = "127.0.0.1";
  const std::string portText = std::to_string(ntohs(addr.sin_port));
  idle.Since = serve::nowMs();

  std::vector<std::thread> others;
  for (std::size_t i = 1; i < listeners.size(); ++i)
    others.emplace_back([&, fd = listeners[i]] {
      serve::Site site(root, host, portText);
      serve::Serve(fd, site, idle);
      std::_Exit(1);
    });
  std::printf("listening on %s:%s\n", host.c_str(), portText.c_str());
  std::fflush(stdout);
  serve::Site site(root, host, portText);
  serve::Serve(listeners[0], site, idle);
  return 1;
}
