// gopher-serve: a small static gopher server on loopback, for the demo, the
// comparison scripts and the engine's benchmark. It serves one folder:
//
//   gopher-serve [flags] ROOT [flags]     -port N, -idle SECONDS, -threads N,
//                                         -tls-cert FILE -tls-key FILE
//
// A selector names a path under ROOT, and nothing outside it is served: no
// "..", and no symbolic link that leads out. A folder answers with its file
// "gophermap", in which @HOST@ and @PORT@ stand for this server; a file
// answers with its bytes. "/search<TAB>words" answers a menu of the files
// whose names hold the words. A selector ends in CR LF or in LF alone. It
// listens on 127.0.0.1 and ::1 at one port, prints "listening on
// 127.0.0.1:PORT" and "listening on [::1]:PORT" once ready, and exits after
// -idle seconds (default 60) with no connection open. A command line it
// cannot follow, or a ROOT that is not a folder, ends it at once with a
// message and exit status 2.
//
// Each thread (-threads, default 1) has listeners of its own on the same
// port (SO_REUSEPORT shares the connections out) and an epoll loop that
// serves thousands of connections at once, so that a benchmark of many
// clients measures them and not the server. Files go out by sendfile; a
// gophermap up to 1 MiB is prepared once (and again when it changes), a
// bigger one streams from disk with its placeholders replaced, so that a
// reply of gigabytes goes out at the speed of the page cache and the
// server stays a few megabytes in size.
//
// With -tls-cert (a PEM chain, the server's own certificate first) and
// -tls-key it speaks TLS alone, as gophers:// wants: the handshakes run on
// the same loops without blocking, and sessions resume by ticket or by
// id, on any thread, so that a benchmark of TLS clients measures them too.
// Files then go out through the TLS records, read in pieces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../common/flags.h"
#include "../common/text.h"
#include "loop.h"
#include "reply.h"
#include "tls.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string root, tlsCert, tlsKey;
  long long port = 0, idle = 60, threads = 1;
};

// Reads the command line into `options`; false, with the message and the
// usage written, when the run must end with status 2.
bool parseCommandLine(int argc, char** argv, Options& options) {
  const std::string program =
      argc > 0 && argv[0] != nullptr ? argv[0] : "gopher-serve";
  common::FlagSet flags(program);
  flags.setSynopsis(program + " [flags] ROOT [flags]");
  flags.addInt("port", &options.port, 0, 65535,
               "the port on 127.0.0.1 and ::1, 0 to 65535; 0 for a free one");
  flags.addInt("idle", &options.idle, 0, INT_MAX,
               "exit after this many seconds with no connection open");
  flags.addInt("threads", &options.threads, 1, 256,
               "threads, each with listeners of its own");
  flags.addString("tls-cert", &options.tlsCert,
                  "speak TLS with this PEM certificate chain (with -tls-key)");
  flags.addString("tls-key", &options.tlsKey,
                  "the PEM private key of -tls-cert");
  const auto stop = [&](const std::string& message) {
    std::fputs((message.empty() ? "" : message + "\n").c_str(), stderr);
    std::fputs(flags.usage().c_str(), stderr);
    return false;
  };

  // Flags may stand before ROOT and after it.
  auto outcome =
      flags.parse(std::vector<std::string_view>(argv + 1, argv + argc));
  if (outcome == common::FlagSet::Outcome::parsed) {
    const std::vector<std::string> rest = flags.positional();
    if (rest.empty()) return stop("no ROOT to serve");
    options.root = rest[0];
    outcome = flags.parse(
        std::vector<std::string_view>(rest.begin() + 1, rest.end()));
    if (outcome == common::FlagSet::Outcome::parsed &&
        !flags.positional().empty())
      return stop("more than one ROOT: " + flags.positional()[0]);
  }
  switch (outcome) {
    case common::FlagSet::Outcome::parsed:
      if (options.tlsCert.empty() != options.tlsKey.empty())
        return stop("-tls-cert and -tls-key go together");
      return true;
    case common::FlagSet::Outcome::help:
      return stop("");
    case common::FlagSet::Outcome::error:
      break;
  }
  return stop(flags.message());
}

// A listener on the loopback address of `family`; -1 with errno set.
int listenOn(int family, std::uint16_t port, bool shared) {
  const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (shared) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in in{};
  sockaddr_in6 in6{};
  sockaddr* addr = reinterpret_cast<sockaddr*>(&in);
  socklen_t len = sizeof in;
  if (family == AF_INET) {
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
  } else {
    // This one is for IPv6 alone: 127.0.0.1 has a listener of its own.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(port);
    addr = reinterpret_cast<sockaddr*>(&in6);
    len = sizeof in6;
  }
  if (bind(fd, addr, len) < 0 || listen(fd, 4096) < 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::uint16_t portOf(int listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
    return 0;
  return ntohs(addr.sin_port);
}

void sayWhy(const char* what, std::uint16_t port, int err) {
  std::fprintf(stderr, "listen on %s:%u: %s\n", what,
               static_cast<unsigned>(port), common::reason(err).c_str());
}

// Listeners for each of `threads`, one for each family, all at one port:
// `port`, or for 0 one that the kernel picks and that is free on both.
// Where the machine has no IPv6 loopback, IPv4 alone, said on standard
// error. Empty, the reason written, when it cannot listen.
std::vector<std::vector<int>> listenAll(std::uint16_t port, int threads,
                                        std::uint16_t& bound) {
  const bool shared = threads > 1;
  std::vector<int> first;
  bool six = true;
  for (int attempt = 0; first.empty(); ++attempt) {
    const int v4 = listenOn(AF_INET, port, shared);
    if (v4 < 0) {
      sayWhy("127.0.0.1", port, errno);
      return {};
    }
    bound = portOf(v4);
    const int v6 = listenOn(AF_INET6, bound, shared);
    if (v6 >= 0) {
      first = {v4, v6};
    } else if (errno == EADDRINUSE && port == 0 && attempt < 32) {
      close(v4);  // taken on ::1 only: another port
    } else if (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT) {
      std::fprintf(stderr, "no IPv6 loopback here (%s): 127.0.0.1 alone\n",
                   common::reason(errno).c_str());
      six = false;
      first = {v4};
    } else {
      sayWhy("[::1]", bound, errno);
      return {};
    }
  }
  std::vector<std::vector<int>> all{first};
  while (static_cast<int>(all.size()) < threads) {
    std::vector<int> more;
    for (const int family : {AF_INET, AF_INET6}) {
      if (family == AF_INET6 && !six) break;
      more.push_back(listenOn(family, bound, true));
      if (more.back() < 0) {
        sayWhy(family == AF_INET ? "127.0.0.1" : "[::1]", bound, errno);
        return {};
      }
    }
    all.push_back(std::move(more));
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseCommandLine(argc, argv, options)) return 2;
  // Beneath this descriptor every selector is opened, so that no path
  // leads out of the folder, even one renamed while it is served.
  const int rootFd =
      open(options.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    std::fprintf(stderr, "cannot serve %s: %s\n", options.root.c_str(),
                 common::reason(errno).c_str());
    return 2;
  }
  const fs::path root = fs::absolute(options.root);
  std::unique_ptr<serve::TlsContext> tls;
  if (!options.tlsCert.empty()) {
    std::string why;
    tls = serve::TlsContext::Load(options.tlsCert, options.tlsKey, why);
    if (!tls) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 2;
    }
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

  std::uint16_t port = 0;
  std::vector<std::vector<int>> listeners =
      listenAll(static_cast<std::uint16_t>(options.port),
                static_cast<int>(options.threads), port);
  if (listeners.empty()) return 1;
  const std::string host = "127.0.0.1";
  const std::string portText = std::to_string(port);
  serve::Idle idle;
  idle.Seconds = static_cast<int>(options.idle);
  idle.Since = serve::nowMs();

  std::vector<std::thread> others;
  for (std::size_t i = 1; i < listeners.size(); ++i)
    others.emplace_back([&, fds = std::move(listeners[i])] {
      serve::Site site(rootFd, root, host, portText);
      serve::Serve(fds, site, idle, tls.get());
      std::_Exit(1);
    });
  std::printf("listening on %s:%s\n", host.c_str(), portText.c_str());
  if (listeners[0].size() > 1)
    std::printf("listening on [::1]:%s\n", portText.c_str());
  std::fflush(stdout);
  serve::Site site(rootFd, root, host, portText);
  serve::Serve(std::move(listeners[0]), site, idle, tls.get());
  return 1;
}
