// gopher-mirror: copies a gopher menu and every menu and file it reaches on
// the same server into a directory that a plain gopher server can serve.
#include <errno.h>  // errno
#include <gopher/gopher.h>
#include <poll.h>          // poll
#include <pthread.h>       // pthread_sigmask
#include <signal.h>        // sigset_t, SIGINT, SIGTERM
#include <sys/eventfd.h>   // eventfd, the end of the run for the watcher
#include <sys/ioctl.h>     // ioctl, TIOCGWINSZ
#include <sys/signalfd.h>  // signalfd
#include <unistd.h>        // write, isatty

#include <chrono>              // std::chrono
#include <condition_variable>  // std::condition_variable_any
#include <cstdio>              // std::snprintf
#include <cstdlib>             // std::exit, std::_Exit
#include <mutex>               // std::mutex
#include <stop_token>          // std::stop_source
#include <string>              // std::string
#include <string_view>         // std::string_view
#include <thread>              // std::jthread
#include <vector>              // std::vector

#include "../client/descriptors.h"
#include "../client/flags.h"
#include "crawl.h"
#include "store.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long an interrupted run waits for its fetches to end before it
// removes their temporaries itself and leaves.
constexpr auto kGrace = std::chrono::milliseconds(800);

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(w));
  }
}

// An item's URI, or where it is when no URI can name it (a selector of
// one byte, such as "/").
std::string describe(const gopher::Item& item) {
  if (auto uri = gopher::ToURI(item)) return *uri;
  return item.Host + ":" + std::to_string(item.Port) + " " +
         static_cast<char>(item.Type) + gopher::Quote(item.Selector);
}

std::string bytes(double n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t u = 0;
  while (n >= 1024 && u + 1 < std::size(kUnits)) {
    n /= 1024;
    ++u;
  }
  char out[32];
  std::snprintf(out, sizeof out, u == 0 ? "%.0f %s" : "%.1f %s", n, kUnits[u]);
  return out;
}

// Failures, refused lines, the dry run's list and, on a terminal, one
// status line redrawn in place.
class Reporter final : public mirror::Events {
 public:
  Reporter(const mirror::Tally& tally, bool terminal)
      : tally_(tally), terminal_(terminal), start_(Clock::now()) {
    if (terminal_)
      redraw_ = std::jthread([this](std::stop_token stop) { redraw(stop); });
  }

  void failed(const gopher::Item& item, const gopher::Error& why) override {
    log(describe(item) + ": " + why.message());
  }
  void refused(std::string_view line, const gopher::Error& why) override {
    log("Error parsing " + gopher::Quote(line) + ": " +
        gopher::Quote(why.message()));
  }
  void listed(const gopher::Item& item) override {
    std::lock_guard<std::mutex> lock(mu_);
    writeAll(1, describe(item) + "\n");
  }

  void abandoned() { log("gave up waiting for the fetches in flight"); }

  // Ends the status line and logs what the run did.
  void finish(bool dryRun, bool interrupted) {
    if (redraw_.joinable()) {
      redraw_.request_stop();
      redraw_.join();
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (terminal_) writeAll(2, "\r\x1b[K");
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start_).count();
    std::string line;
    if (dryRun) {
      line = "would fetch " + std::to_string(tally_.menus) + " menus and " +
             std::to_string(tally_.files) + " files";
    } else {
      char time[32];
      std::snprintf(time, sizeof time, "%.1f s", seconds);
      line = "mirrored " + std::to_string(tally_.menusDone) + " menus and " +
             std::to_string(tally_.filesDone) + " files, " +
             bytes(static_cast<double>(tally_.bytes)) + " in " + time;
    }
    line += ", " + std::to_string(tally_.failures()) + " failed";
    if (interrupted) line += "; interrupted";
    gopher::Log(line);
  }

 private:
  void log(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    if (terminal_) writeAll(2, "\r\x1b[K");
    gopher::Log(line);
    if (terminal_) draw();
  }

  void redraw(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any tick;
    std::unique_lock<std::mutex> wait(m);
    while (!stop.stop_requested()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        draw();
      }
      tick.wait_for(wait, stop, std::chrono::milliseconds(200),
                    [] { return false; });
    }
  }

  // Called with mu_ held.
  void draw() {
    const double seconds =
        std::chrono::duration<double>(Clock::now() - start_).count();
    const auto count = [](std::uint64_t done, std::uint64_t failed,
                          std::uint64_t taken) {
      return std::to_string(done) + " done " +
             std::to_string(taken - done - failed) + " queued";
    };
    const double rate =
        seconds > 0 ? static_cast<double>(tally_.bytes) / seconds : 0;
    std::string line =
        "menus " + count(tally_.menusDone, tally_.menusFailed, tally_.menus) +
        ", files " + count(tally_.filesDone, tally_.filesFailed, tally_.files) +
        ", " + bytes(static_cast<double>(tally_.bytes)) + " at " + bytes(rate) +
        "/s, " + std::to_string(tally_.failures()) + " failed";
    winsize ws{};
    if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 &&
        line.size() >= ws.ws_col)
      line.resize(ws.ws_col - 1u);
    writeAll(2, "\r\x1b[K" + line);
  }

  const mirror::Tally& tally_;
  const bool terminal_;
  const Clock::time_point start_;
  std::mutex mu_;
  std::jthread redraw_;
};

// Turns the first SIGINT or SIGTERM into a stop request; a second one ends
// the process as if nothing had caught the first.
class Watcher {
 public:
  explicit Watcher(std::stop_source stop) : stop_(std::move(stop)) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    done_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::jthread([this, set] { watch(set); });
  }
  ~Watcher() {
    const std::uint64_t one = 1;
    (void)!::write(done_, &one, sizeof one);
    thread_.join();
    ::close(signals_);
    ::close(done_);
  }

  // Waits until the run has ended (`ended` holds) or a signal has come;
  // true for a signal.
  template <typename Pred>
  bool waitFor(Pred ended) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return interrupted_ || ended(); });
    return interrupted_;
  }
  template <typename Pred>
  bool waitFor(Pred ended, std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, most, ended);
  }
  void notify() {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  }
  bool interrupted() {
    std::lock_guard<std::mutex> lock(mu_);
    return interrupted_;
  }

 private:
  void watch(sigset_t set) {
    pollfd fds[2] = {{done_, POLLIN, 0}, {signals_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, signals_ >= 0 && !interrupted() ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents == 0) continue;
      signalfd_siginfo info;
      (void)!::read(signals_, &info, sizeof info);
      {
        std::lock_guard<std::mutex> lock(mu_);
        interrupted_ = true;
      }
      stop_.request_stop();
      cv_.notify_all();
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
  }

  std::stop_source stop_;
  int signals_ = -1, done_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupted_ = false;
  std::jthread thread_;
};

int usageError(const client::FlagSet& flags, const std::string& message) {
  writeAll(2, (message.empty() ? "" : message + "\n") + flags.usage());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  client::holdStandardDescriptors();
  ::signal(SIGPIPE, SIG_DFL);

  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  long long jobs = 4, depth = -1;
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  std::string proxy;
  bool dryRun = false;
  client::FlagSet flags(program);
  flags.setSynopsis(program + " [flags] URI DIR");
  flags.addInt("j", &jobs, 1, 256, "connections at once");
  flags.addInt("depth", &depth, 0, 1'000'000,
               "levels of menus to follow below URI (default no limit)");
  flags.addDuration("connect-timeout", &connectTimeout,
                    "longest wait to connect, 0 for none");
  flags.addDuration("idle-timeout", &idleTimeout,
                    "longest wait for a byte, 0 for none");
  flags.addString("proxy", &proxy,
                  "connect through this SOCKS5 proxy, socks5h://host:port");
  flags.addBool("n", &dryRun, "list what would be fetched, write nothing");

  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  switch (flags.parse(args)) {
    case client::FlagSet::Outcome::parsed:
      break;
    case client::FlagSet::Outcome::help:
      return usageError(flags, "");
    case client::FlagSet::Outcome::error:
      return usageError(flags, flags.message());
  }
  if (flags.positional().size() != 2)
    return usageError(flags, "want a URI and a directory");
  const std::string& uri = flags.positional()[0];
  const std::string& dir = flags.positional()[1];
  auto request = gopher::ParseURI(uri);
  if (!request) return usageError(flags, request.error().message());
  if (request->Target.Type != gopher::DIRECTORY)
    return usageError(flags, "not a menu: " + uri);
  if (!proxy.empty() && proxy.rfind("socks5://", 0) != 0 &&
      proxy.rfind("socks5h://", 0) != 0)
    return usageError(flags, "invalid value " + gopher::Quote(proxy) +
                                 " for flag -proxy: not a socks5 URI");

  mirror::Settings settings;
  settings.start = request->Target;
  settings.tls = request->TLS;
  settings.jobs = static_cast<int>(jobs);
  if (depth >= 0) settings.depth = depth;
  if (connectTimeout.count() > 0) settings.connectTimeout = connectTimeout;
  if (idleTimeout.count() > 0) settings.idleTimeout = idleTimeout;
  settings.proxy = proxy;
  settings.dryRun = dryRun;

  std::unique_ptr<mirror::Store> store;
  if (!dryRun) {
    auto opened = mirror::Store::open(dir);
    if (!opened) {
      gopher::Log(opened.error().message());
      return 1;
    }
    store = std::move(*opened);
  }

  // Every thread started from here on leaves the two signals to the
  // watcher.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::stop_source stop;
  mirror::Tally tally;
  Reporter reporter(tally, ::isatty(2) == 1);
  Watcher watcher(stop);
  std::atomic<bool> ended{false};
  std::jthread crawler([&] {
    mirror::crawl(settings, store.get(), tally, reporter, stop.get_token());
    ended = true;
    watcher.notify();
  });

  const auto isEnded = [&] { return ended.load(); };
  if (watcher.waitFor(isEnded) && !watcher.waitFor(isEnded, kGrace)) {
    // Fetches that did not end in time (a name lookup cannot be
    // canceled): their temporaries go now, and so does the process.
    if (store) store->abandon();
    reporter.abandoned();
    reporter.finish(dryRun, true);
    std::_Exit(130);
  }
  crawler.join();
  const bool interrupted = watcher.interrupted();
  reporter.finish(dryRun, interrupted);
  if (interrupted) return 130;
  return tally.failures() > 0 ? 1 : 0;
}
