// The mirror's robots.txt rules against selectors: an ordinary robots.txt
// against ordinary selectors, and a hostile one (seven rules "*aaa...ab")
// against a selector of 64 KiB. Only Robots' own interface is used, so
// that any version of the matcher builds and can be compared.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "examples/mirror/robots.h"

namespace {

void BM_RobotsOrdinary(benchmark::State& state) {
  const mirror::Robots robots = mirror::Robots::parse(
      "User-agent: *\nDisallow: /cgi-bin/\nDisallow: /private\n"
      "Allow: /private/ok\nDisallow: /*.bin$\nDisallow: /tmp*/cache\n"
      "Disallow: /users/*/drafts/\nCrawl-delay: 1\n");
  std::vector<std::string> selectors;
  for (int i = 0; i < 1000; ++i)
    selectors.push_back("/users/u" + std::to_string(i % 37) + "/phlog/" +
                        std::to_string(i) + (i % 5 == 0 ? ".bin" : ".txt"));
  std::size_t allowed = 0;
  for (auto _ : state)
    for (const std::string& s : selectors) allowed += robots.allowed(s);
  benchmark::DoNotOptimize(allowed);
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(selectors.size()));
}
BENCHMARK(BM_RobotsOrdinary);

// Seven rules "*aaa...ab" of the given length against a selector of a
// menu line's longest, 65,534 bytes.
void BM_RobotsHostile(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::string text = "User-agent: *\n";
  for (std::size_t i = 0; i < 7; ++i)
    text += "Disallow: *" + std::string(length + i, 'a') + "b\n";
  const mirror::Robots robots = mirror::Robots::parse(text);
  const std::string selector = "/" + std::string(65'533, 'a');
  std::size_t allowed = 0;
  for (auto _ : state) allowed += robots.allowed(selector);
  benchmark::DoNotOptimize(allowed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RobotsHostile)
    ->Arg(65'000)
    ->Arg(16'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
