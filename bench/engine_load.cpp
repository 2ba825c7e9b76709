// engine_load: many fetches at once from one thread through the engine,
// for scripts/bench-engine:
//
//   engine_load [--count N] [--inflight K] [--foreign] URI...
//
// Fetches the URIs in turn (fetch i takes URI i mod their number) until N
// (default 10000) have ended, keeping K (default 1000) in flight, each
// started from the OnDone of one that ended. The engine runs its own loop,
// or with --foreign an epoll loop of this program's through the engine's
// foreign-loop face. Prints one line:
//
//   fetches N failed F items I bytes B seconds S per_second R
//
// and exits 1 when any fetch failed (the first errors go to standard error)
// or the descriptors for K connections are not to be had.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gopher/engine.h"

namespace {

struct Load {
  explicit Load(gopher::Engine& e) : engine(e) {}
  gopher::Engine& engine;
  std::vector<gopher::Request> targets;
  std::vector<gopher::FetchOptions> options;  // one per target: its TLS
  std::size_t count = 10000, inflight = 1000;
  std::size_t started = 0, ended = 0, failed = 0;
  std::uint64_t items = 0, bytes = 0;

  void fail(const gopher::Error& error) {
    if (++failed <= 5)
      std::fprintf(stderr, "engine_load: %s\n", error.message().c_str());
  }

  // Tops the fetches in flight back up to `inflight`.
  void start() {
    while (started < count && started - ended < inflight) {
      const std::size_t k = started++ % targets.size();
      auto id = engine.Fetch(
          targets[k].Target, options[k],
          {.OnItem = [this](const gopher::ItemView&) { ++items; },
           .OnData = nullptr,
           .OnDone =
               [this](gopher::Result<gopher::FetchOutcome> outcome) {
                 ++ended;
                 if (outcome)
                   bytes += outcome->Bytes;
                 else
                   fail(outcome.error());
                 start();
               }});
      if (!id) {
        ++ended;
        fail(id.error());
      }
    }
  }
};

// What the engine wants of each descriptor, kept in an epoll set of ours.
gopher::Result<void> runForeign(gopher::Engine& engine, Load& load) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0)
    return gopher::Error(gopher::ErrorKind::IO, "epoll_create1", errno);
  std::optional<std::chrono::steady_clock::time_point> due;
  // By descriptor: in the epoll set, and how often the engine let it go.
  // An event carries the count it was registered under, so that one
  // collected before the engine let its descriptor go (whose number may
  // name a new socket by then) is dropped.
  std::vector<bool> watched;
  std::vector<std::uint32_t> epoch;
  engine.WatchSockets([ep, &watched, &epoch](int fd,
                                             gopher::Engine::Want want) {
    if (static_cast<std::size_t>(fd) >= watched.size()) {
      watched.resize(fd + 1024);
      epoch.resize(fd + 1024);
    }
    if (want == gopher::Engine::Want::None) {
      if (watched[fd]) epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      watched[fd] = false;
      ++epoch[fd];
      return;
    }
    epoll_event ev{};
    ev.data.u64 = static_cast<std::uint64_t>(epoch[fd]) << 32 |
                  static_cast<std::uint32_t>(fd);
    ev.events = (want == gopher::Engine::Want::Read    ? EPOLLIN
                 : want == gopher::Engine::Want::Write ? EPOLLOUT
                                                       : EPOLLIN | EPOLLOUT);
    epoll_ctl(ep, watched[fd] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    watched[fd] = true;
  });
  engine.WatchTimer([&due](std::optional<std::chrono::milliseconds> in) {
    due.reset();
    if (in) due = std::chrono::steady_clock::now() + *in;
  });
  // The loop's state goes with this call: the engine lets go of it first.
  struct Detach {
    gopher::Engine& engine;
    ~Detach() {
      engine.WatchTimer(nullptr);
      engine.WatchSockets(nullptr);
    }
  } detach{engine};
  load.start();
  epoll_event events[512];
  while (load.ended < load.count) {
    int wait = -1;
    if (due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *due - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    const int n = epoll_wait(ep, events, 512, wait);
    if (n < 0 && errno != EINTR) {
      close(ep);
      return gopher::Error(gopher::ErrorKind::IO, "epoll_wait", errno);
    }
    for (int i = 0; i < n; ++i) {
      const int fd = static_cast<int>(events[i].data.u64 & 0xffffffff);
      if (events[i].data.u64 >> 32 != epoch[fd]) continue;
      engine.SocketReady(
          fd, (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0,
          (events[i].events & EPOLLOUT) != 0);
    }
    if (due && std::chrono::steady_clock::now() >= *due) {
      due.reset();
      engine.TimerDue();
    }
  }
  close(ep);
  return {};
}

int usage(const char* name) {
  std::fprintf(stderr,
               "usage: %s [--count N] [--inflight K] [--foreign] URI...\n",
               name);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 10000, inflight = 1000;
  bool foreign = false;
  std::vector<std::string_view> uris;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--count" || arg == "--inflight") && i + 1 < argc)
      (arg == "--count" ? count : inflight) =
          std::strtoul(argv[++i], nullptr, 10);
    else if (arg == "--foreign")
      foreign = true;
    else if (arg.starts_with("--"))
      return usage(argv[0]);
    else
      uris.push_back(arg);
  }
  if (uris.empty() || count == 0 || inflight == 0) return usage(argv[0]);

  // A connection each, and some to spare for the engine's own.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t need = inflight + 64;
  if (files.rlim_cur < need) {
    files.rlim_cur = std::min(files.rlim_max, std::max(need, files.rlim_cur));
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < need) {
    std::fprintf(
        stderr,
        "engine_load: %zu in flight need %ju descriptors, the limit is %ju\n",
        inflight, static_cast<std::uintmax_t>(need),
        static_cast<std::uintmax_t>(files.rlim_cur));
    return 1;
  }

  auto engine = gopher::Engine::Create();
  if (!engine) {
    std::fprintf(stderr, "engine_load: %s\n", engine.error().message().c_str());
    return 1;
  }
  Load load(*engine);
  load.count = count;
  load.inflight = inflight;
  for (std::string_view uri : uris) {
    auto request = gopher::ParseURI(uri);
    if (!request) {
      std::fprintf(stderr, "engine_load: %s\n",
                   request.error().message().c_str());
      return 2;
    }
    load.options.emplace_back().TLS = request->TLS;
    load.targets.push_back(std::move(*request));
  }

  const auto begin = std::chrono::steady_clock::now();
  gopher::Result<void> ran;
  if (foreign) {
    ran = runForeign(*engine, load);
  } else {
    load.start();
    ran = engine->Run();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
          .count();
  if (!ran) {
    std::fprintf(stderr, "engine_load: %s\n", ran.error().message().c_str());
    return 1;
  }
  std::printf(
      "fetches %zu failed %zu items %ju bytes %ju seconds %.6f per_second "
      "%.1f\n",
      load.ended, load.failed, static_cast<std::uintmax_t>(load.items),
      static_cast<std::uintmax_t>(load.bytes), seconds,
      static_cast<double>(load.ended) / seconds);
  return load.failed == 0 && load.ended == count ? 0 : 1;
}
