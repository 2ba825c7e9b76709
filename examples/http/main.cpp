// gopher-http: gopherspace in a web browser. Serves HTTP/1.1; each path
// names a gopher item, fetched through the library and shown as a page
// (menus) or streamed with its type (files). Safe to expose: it reaches
// public addresses only, escapes everything a server sends, and holds to
// its limits under load.
#include <fcntl.h>         // open
#include <signal.h>        // SIGINT, SIGTERM, SIGPIPE
#include <sys/resource.h>  // setrlimit

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>  // std::_Exit
#include <cstring>
#include <exception>  // std::exception_ptr
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../common/descriptors.h"
#include "../common/failure.h"
#include "../common/flags.h"
#include "../common/text.h"
#include "access_log.h"
#include "engine_fetcher.h"
#include "metrics.h"
#include "policy.h"
#include "server.h"

namespace {

// The result is the exit status, so serve() can end with a return of this call: 2 marks a bad
// command line, 1 a failure to start or run.
int usageError(const common::FlagSet& flags, const std::string& message) {
  std::fprintf(stderr, "%s\n%s", message.c_str(), flags.usage().c_str());
  return 2;
}

// "a,b,c" into its parts; empty parts dropped.
std::vector<std::string> split(const std::string& list) {
  // In "a,,b" the commas sit at 1 and 2: "a" is kept, the part from 2 to 2 is empty and dropped,
  // and "b" runs to size(), which stands in for the missing last comma. An empty list gives no
  // parts, so a flag left out adds nothing.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) parts.push_back(list.substr(start, comma - start));
    // After the last part this is size() + 1, which ends the loop.
    start = comma + 1;
  }
  return parts;
}

// Checks the whole command line before it opens a file or a socket. Then come the log and the
// fetcher, the server that refers to both, and the metrics listener that reads the server's
// counts; the loop runs until a signal stops it. Returns 0 after such a stop, 1 for a logged
// failure, 2 for a usage message.
int serve(int argc, char** argv) {
  common::holdStandardDescriptors();
  // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Each browser connection and each fetch holds a descriptor: take all
  // that the system allows (the soft limit is often 1024).
  if (rlimit files; getrlimit(RLIMIT_NOFILE, &files) == 0 &&
                    files.rlim_cur < files.rlim_max) {
    // A process may raise its soft limit as far as the hard one without privileges. If the call
    // fails, the old limit simply stays.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::string listen = "127.0.0.1:8070", allow, ports, logFile, proxies,
              metricsAt;
  gateway::Config config;
  // The flags start from Config's own values, so a default is written in one place and a flag left
  // out changes nothing. The numbers are long long because addInt() takes them so; they go back
  // into config once the command line is checked.
  long long maxConns = static_cast<long long>(config.limits.connections);
  long long maxFetches = static_cast<long long>(config.limits.fetches);
  long long perServer = static_cast<long long>(config.limits.fetchesPerServer);
  long long perClient = static_cast<long long>(config.limits.fetchesPerClient);
  long long connsPerClient =
      static_cast<long long>(config.limits.connectionsPerClient);
  long long idlePerClient = static_cast<long long>(config.limits.idlePerClient);
  long long leastBytes = static_cast<long long>(config.upstream.leastBytes);
  std::chrono::milliseconds rateWindow = config.upstream.rateWindow;
  // Shown in whole MiB and KiB, and shifted back below. A default that is not a whole number of
  // units would lose its remainder: 1.5 MiB would come back as 1 MiB.
  long long cacheMiB = static_cast<long long>(config.cache.bytes >> 20);
  long long cacheEntryKiB = static_cast<long long>(config.cache.entry >> 10);
  std::chrono::milliseconds cacheTime = config.cache.fresh;
  std::chrono::milliseconds headTimeout = config.limits.headTimeout;
  std::chrono::milliseconds writeTimeout = config.limits.writeTimeout;
  std::chrono::milliseconds connectTimeout = config.upstream.connectTimeout;
  std::chrono::milliseconds idleTimeout = config.upstream.idleTimeout;
  std::chrono::milliseconds deadline = config.upstream.deadline;

  // The set is handed the addresses of the locals above, so they must stay in scope until parse()
  // has run.
  common::FlagSet flags("gopher-http");
  flags.setSynopsis("gopher-http [flags]");
  flags.addString("listen", &listen, "serve HTTP on this ADDR:PORT");
  flags.addString("allow", &allow,
                  "also reach these address ranges, comma-separated CIDRs "
                  "(public addresses only without it)");
  flags.addString("ports", &ports,
                  "also reach these ports, comma-separated (70 always)");
  // The lower bound is 1 where the gateway could do nothing with 0, and 0 where that switches the
  // limit off.
  flags.addInt("max-conns", &maxConns, 1, 1000000,
               "browser connections at once");
  flags.addInt("max-conns-per-client", &connsPerClient, 0, 1000000,
               "browser connections at once from one address (0: no limit)");
  flags.addInt("max-idle-per-client", &idlePerClient, 0, 1000000,
               "idle keep-alive connections kept for one address (0: no "
               "limit)");
  flags.addInt("max-fetches", &maxFetches, 1, 1000000,
               "upstream fetches at once; more wait their turn");
  flags.addInt("max-fetches-per-server", &perServer, 0, 1000000,
               "upstream fetches at once to one server; more wait their turn "
               "(0: no limit)");
  flags.addInt("max-fetches-per-client", &perClient, 0, 1000000,
               "upstream fetches at once for one client address (0: no limit)");
  flags.addDuration("head-timeout", &headTimeout,
                    "longest wait for a request's head, keep-alive included");
  flags.addDuration("write-timeout", &writeTimeout,
                    "longest wait to write to a browser");
  flags.addDuration("connect-timeout", &connectTimeout,
                    "longest wait to connect upstream");
  flags.addDuration("idle-timeout", &idleTimeout,
                    "longest silence of an upstream server");
  flags.addDuration("deadline", &deadline, "longest upstream fetch, whole");
  flags.addInt("least-bytes", &leastBytes, 0, 1LL << 40,
               "a fetch bringing fewer bytes in a -rate-window times out "
               "(0: never)");
  flags.addDuration("rate-window", &rateWindow, "the window of -least-bytes");
  flags.addInt("cache-mb", &cacheMiB, 0, 1 << 20,
               "MiB of replies kept in memory (0: no cache)");
  flags.addInt("cache-entry-kb", &cacheEntryKiB, 1, 1 << 20,
               "KiB of the largest reply kept");
  flags.addDuration("cache-time", &cacheTime, "how long a reply is kept");
  flags.addString("trust-proxy", &proxies,
                  "take the client from X-Forwarded-For on connections from "
                  "these comma-separated CIDRs");
  flags.addString("metrics", &metricsAt,
                  "serve /health and /metrics on this ADDR:PORT (none "
                  "without it)");
  flags.addString("log", &logFile,
                  "append the access log to this file, not standard error "
                  "(\"-\": no log)");

  // Skips the program's name. The views point into argv, which lasts as long as the process.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  switch (flags.parse(args)) {
    case common::FlagSet::Outcome::help:
      std::fputs(flags.usage().c_str(), stderr);
      return 2;
    case common::FlagSet::Outcome::error:
      return usageError(flags, flags.message());
    case common::FlagSet::Outcome::parsed:
      break;
  }
  if (!flags.positional().empty())
    return usageError(flags, "gopher-http takes no arguments");
  // An address without a slash is taken too, as a range of that one host. The first bad entry ends
  // the start, so a mistyped list is never applied in part.
  for (const std::string& range : split(allow)) {
    auto cidr = gateway::parseCidr(range);
    if (!cidr) return usageError(flags, "-allow: not a CIDR range: " + range);
    config.policy.allow(*cidr);
  }
  for (const std::string& range : split(proxies)) {
    auto cidr = gateway::parseCidr(range);
    if (!cidr)
      return usageError(flags, "-trust-proxy: not a CIDR range: " + range);
    config.trustedProxies.push_back(*cidr);
  }
  for (const std::string& port : split(ports)) {
    const std::optional<int> p = common::parsePort(port);
    // Port 0 is refused here since no server can be reached on it.
    if (!p || *p == 0) return usageError(flags, "-ports: not a port: " + port);
    config.policy.allowPort(*p);
  }
  // The lower bounds given to addInt() matter for these casts: a negative number would turn into a
  // huge size_t, in effect no limit.
  config.limits.connections = static_cast<std::size_t>(maxConns);
  config.limits.fetches = static_cast<std::size_t>(maxFetches);
  config.limits.fetchesPerServer = static_cast<std::size_t>(perServer);
  config.limits.fetchesPerClient = static_cast<std::size_t>(perClient);
  config.limits.connectionsPerClient = static_cast<std::size_t>(connsPerClient);
  config.limits.idlePerClient = static_cast<std::size_t>(idlePerClient);
  config.upstream.leastBytes = static_cast<std::size_t>(leastBytes);
  config.upstream.rateWindow = rateWindow;
  // Widened before the shift: -cache-mb 64 gives 64 << 20, or 67108864 bytes. The flag's upper
  // bound, 1 << 20, gives 2^40, which needs a 64-bit size_t.
  config.cache.bytes = static_cast<std::size_t>(cacheMiB) << 20;
  config.cache.entry = static_cast<std::size_t>(cacheEntryKiB) << 10;
  config.cache.fresh = cacheTime;
  config.limits.headTimeout = headTimeout;
  config.limits.writeTimeout = writeTimeout;
  config.upstream.connectTimeout = connectTimeout;
  config.upstream.idleTimeout = idleTimeout;
  config.upstream.deadline = deadline;

  // Standard error unless -log says otherwise; -1 stands for no log.
  int logFd = 2;
  if (logFile == "-") {
    logFd = -1;
  } else if (!logFile.empty()) {
    // O_APPEND puts each write at the file's present end, so lines from before a restart are kept.
    // A path that can't be opened ends the start before any port is taken.
    logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                   0644);
    if (logFd < 0) {
      gopher::Log("open " + logFile + ": " + std::strerror(errno));
      return 1;
    }
  }

  // The 1 is Asio's concurrency hint: one thread runs the loop. Declared before everything that
  // uses it, the loop is also destroyed after them.
  boost::asio::io_context loop(1);
  gateway::AccessLog log(loop, logFd);
  auto fetcher = gateway::makeEngineFetcher(loop);
  if (!fetcher) {
    gopher::Log(fetcher.error().message());
    return 1;
  }
  // The server takes over config, which must not be read after this, but keeps only references to
  // the fetcher and the log. Both have to outlive it, and the order of declaration sees to that on
  // the early returns too.
  auto server =
      gateway::Server::Listen(loop, listen, std::move(config), **fetcher, log);
  if (!server) {
    gopher::Log(server.error().message());
    return 1;
  }
  std::unique_ptr<gateway::MetricsServer> metrics;
  if (!metricsAt.empty()) {
    // The listener refers to the Metrics inside the server, so it must be gone before the server
    // is.
    auto m =
        gateway::MetricsServer::Listen(loop, metricsAt, (*server)->metrics());
    if (!m) {
      gopher::Log(m.error().message());
      return 1;
    }
    metrics = std::move(*m);
  }
  boost::asio::signal_set stop(loop, SIGINT, SIGTERM);
  // Asio runs this as an ordinary handler of the loop, not inside the signal handler, so it may
  // close sessions and free memory. The stop() is needed because the SIGHUP wait below is renewed
  // each time and would keep run() from returning.
  stop.async_wait([&](const boost::system::error_code&, int) {
    if (metrics) metrics->close();
    (*server)->close();
    loop.stop();
  });
  // logrotate's way: the file is moved away, then SIGHUP opens it anew.
  boost::asio::signal_set hangUp(loop, SIGHUP);
  // One async_wait() reports one signal, so the handler has to ask again. It is a std::function so
  // that the lambda can call itself by name, and it must outlive the loop's run, as the handlers
  // refer to it.
  std::function<void()> awaitHangUp = [&] {
    hangUp.async_wait([&](const boost::system::error_code& ec, int) {
      // A cancelled wait ends the chain instead of renewing it.
      if (ec) return;
      if (!logFile.empty() && logFile != "-") {
        // The new file is opened before the log is told, so if that fails the log goes on with the
        // old one. Without a log file the signal is still caught and does nothing, where its
        // default action would end the process.
        const int fd = ::open(logFile.c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
          gopher::Log("open " + logFile + ": " + std::strerror(errno));
        else
          log.reopen(fd);
      }
      awaitHangUp();
    });
  };
  awaitHangUp();
  gopher::Log("serving http://" + listen + "/");
  try {
    loop.run();
    // Every session is closed; what is left of them runs now, so that none
    // outlives the server, the engine or the log.
    loop.restart();
    // The restart() before this is needed: a stopped loop would return from poll() at once. poll()
    // runs the handlers that are ready, among them those of the accepts and waits just cancelled,
    // and does not wait for more.
    loop.poll();
    // The engine lets go of a cancelled fetch's handlers, which hold their
    // sessions, only at its next turn or its end: end it while the server
    // is still there.
    fetcher->reset();
    // Goes before the server, whose counts it refers to.
    metrics.reset();
    server->reset();
  } catch (...) {
    // Out of memory in a handler: what the sessions hold may be half
    // made, so the process ends here without taking them apart.
    if (!common::logFailure(std::current_exception())) throw;
    // _Exit() runs no destructors and flushes nothing, so the log's pending lines have to be
    // written first.
    log.flush();
    std::_Exit(1);
  }
  // Comes after the sessions and the server are gone, so that lines logged while they ended are
  // written as well.
  log.flush();
  return 0;
}

}  // namespace

// Catches what serve() throws outside its own try block, such as a failed allocation while it
// reads flags or opens the listeners. An exception that logFailure() answers with false is thrown
// on.
int main(int argc, char** argv) {
  try {
    return serve(argc, argv);
  } catch (...) {
    // Out of memory before serving: nothing is half made yet.
    if (!common::logFailure(std::current_exception())) throw;
    return 1;
  }
}
