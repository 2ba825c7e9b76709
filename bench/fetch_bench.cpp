// Reading a 100,000-line menu from a loopback server: connect, request,
// split lines, parse items; and the same with a stop token that can be
// used, which must cost nothing on the way.
#include <benchmark/benchmark.h>

#include <stop_token>

#include "gopher/gopher.h"
#include "menu_data.h"
#include "tests/support/server.h"

namespace {

void fetchDirectory(benchmark::State& state,
                    const gopher::FetchOptions& options) {
  const std::string menu = bench::realisticMenu(100000) + ".\r\n";
  testing_support::RepeatServer server(menu);
  const std::string uri = "gopher://" + server.address() + "/1/";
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
