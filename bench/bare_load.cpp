// bare_load: the reference beside engine_load in scripts/bench-engine, the
// same fetches of a small menu with no library at all: a bare epoll loop of
// the fewest system calls a fetch can take (socket, connect, one
// epoll_ctl, send, recv, close), no time-outs, no checks but the end of
// the reply. What it reaches is the kernel's cost of a loopback fetch.
//
//   bare_load [--count N] [--inflight K] PORT...
//
// Fetches selector /menu-3 from 127.0.0.1:PORT in turn and prints the line
// engine_load prints ("fetches N failed F items I bytes B seconds S
// per_second R"), items counting the menu's lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kRequest = "/menu-3\r\n";

struct Conn {
  bool sent = false;
  std::uint64_t lines = 0, bytes = 0;
  char tail[5] = {};  // the last bytes, to see the "." line
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 10000, inflight = 1000;
  std::vector<std::uint16_t> ports;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--count" || arg == "--inflight") && i + 1 < argc)
      (arg == "--count" ? count : inflight) =
          std::strtoul(argv[++i], nullptr, 10);
    else
      ports.push_back(static_cast<std::uint16_t>(std::atoi(argv[i])));
  }
  if (ports.empty()) {
    std::fprintf(stderr, "usage: %s [--count N] [--inflight K] PORT...\n",
                 argv[0]);
    return 2;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Conn> conns;
  std::size_t started = 0, ended = 0, failed = 0;
  std::uint64_t items = 0, bytes = 0;
  auto end = [&](int fd, bool ok) {
    close(fd);
    ++ended;
    if (!ok) ++failed;
  };
  auto top = [&] {
    while (started < count && started - ended < inflight) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(ports[started++ % ports.size()]);
      const int fd =
          socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        ++ended, ++failed;
        continue;
      }
      if (static_cast<std::size_t>(fd) >= conns.size()) conns.resize(fd + 1024);
      conns[fd] = Conn{};
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
      ev.data.fd = fd;
      if ((connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 &&
           errno != EINPROGRESS) ||
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0)
        end(fd, false);
    }
  };

  const auto begin = std::chrono::steady_clock::now();
  top();
  epoll_event events[512];
  char buf[16384];
  while (ended < count) {
    const int n = epoll_wait(ep, events, 512, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      Conn& c = conns[fd];
      if (!c.sent && (events[i].events & EPOLLOUT)) {
        if (send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(kRequest.size())) {
          end(fd, false);
          continue;
        }
        c.sent = true;
      }
      if (!(events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) continue;
      for (;;) {
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EAGAIN) break;
        if (got > 0) {
          const std::string_view in(buf, static_cast<std::size_t>(got));
          for (char ch : in) c.lines += ch == '\n';
          c.bytes += in.size();
          const std::size_t keep =
              std::min<std::size_t>(in.size(), sizeof c.tail);
          std::memmove(c.tail, c.tail + keep, sizeof c.tail - keep);
          std::memcpy(c.tail + sizeof c.tail - keep,
                      in.data() + in.size() - keep, keep);
          if (std::memcmp(c.tail, "\r\n.\r\n", 5) != 0) continue;
        }
        const bool ok = got >= 0 && c.lines > 0;
        if (ok) items += c.lines - 1, bytes += c.bytes;
        end(fd, ok);
        break;
      }
    }
    top();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
          .count();
  std::printf(
      "fetches %zu failed %zu items %ju bytes %ju seconds %.6f per_second "
      "%.1f\n",
      ended, failed, static_cast<std::uintmax_t>(items),
      static_cast<std::uintmax_t>(bytes), seconds,
      static_cast<double>(ended) / seconds);
  return failed == 0 ? 0 : 1;
}
