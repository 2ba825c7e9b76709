// Reading a 100,000-line menu from a loopback server: connect, request,
// split lines, parse items.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "gopher/gopher.h"
#include "menu_data.h"

namespace {

// Answers every connection with the same reply, until destroyed.
class LoopServer {
 public:
  explicit LoopServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&in), len) < 0 ||
        listen(fd_, 64) < 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len) < 0)
      std::abort();
    port_ = ntohs(in.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (stop_) {
          if (c >= 0) close(c);
          return;
        }
        if (c < 0) continue;
        char buf[512];
        (void)!recv(c, buf, sizeof buf, 0);
        for (std::string_view rest = reply_; !rest.empty();) {
          const ssize_t n = send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        close(c);
      }
    });
  }
  ~LoopServer() {
    stop_ = true;
    // Wake the accept with one last connection.
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port_);
    (void)!connect(c, reinterpret_cast<sockaddr*>(&in), sizeof in);
    thread_.join();
    close(c);
    close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string reply_;
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The same fetch with options: none (the plain call's path), or a stop
// token that could be stopped (a descriptor polled beside the socket).
void fetchDirectory(benchmark::State& state,
                    const gopher::FetchOptions& options) {
  const std::string menu = bench::realisticMenu(100000) + ".\r\n";
  LoopServer server(menu);
  const std::string uri =
      "gopher://127.0.0.1:" + std::to_string(server.port()) + "/1/";
  std::size_t items = 0;
  for (auto _ : state) {
    auto r = gopher::Get(uri, options);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    items = r->Dir.Items.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["items"] = static_cast<double>(items);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * menu.size()));
}

void BM_FetchDirectory(benchmark::State& state) {
  fetchDirectory(state, gopher::FetchOptions{});
}

void BM_FetchDirectoryStoppable(benchmark::State& state) {
  std::stop_source stop;
  gopher::FetchOptions options;
  options.Stop = stop.get_token();
  fetchDirectory(state, options);
}

BENCHMARK(BM_FetchDirectory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FetchDirectoryStoppable)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
