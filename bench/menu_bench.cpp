// Parsing and writing a 100,000-line menu, whole and as a stream, and our
// JSON writer beside RapidJSON's Writer (UTF-8 validation on) on the same
// directory. Allocations are counted (allocations.cpp replaces operator
// new), so that a benchmark can report how many a line costs.
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>  // std::min
#include <cstdint>    // std::uint64_t
#include <cstdlib>    // std::abort
#include <cstring>    // std::memcpy
#include <string_view>

#include "allocations.h"
#include "gopher/gopher.h"
#include "menu_data.h"

namespace {

constexpr std::size_t kLines = 100000;

const std::string& menuText() {
  static const std::string text = bench::realisticMenu(kLines);
  return text;
}

gopher::Directory parseAll(std::string_view text) {
  gopher::Directory dir;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    auto item = gopher::ParseItem(text.substr(0, lf));
    if (item) dir.Items.push_back(std::move(*item));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return dir;
}

const gopher::Directory& menuDir() {
  static const gopher::Directory dir = parseAll(menuText());
  return dir;
}

void BM_ParseItem(benchmark::State& state) {
  const std::string& text = menuText();
  const std::uint64_t before = bench::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(parseAll(text));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["allocs/line"] =
      static_cast<double>(bench::allocations() - before) /
      static_cast<double>(state.iterations() * kLines);
}

void BM_ToText(benchmark::State& state) {
  const auto& dir = menuDir();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = gopher::ToText(dir);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * bytes));
}

// Output size of our JSON, the common yardstick for both writers' MB/s.
std::size_t jsonSize() {
  static const std::size_t size = gopher::ToJSON(menuDir())->size();
  return size;
}

void BM_ToJSON(benchmark::State& state) {
  const auto& dir = menuDir();
  for (auto _ : state) benchmark::DoNotOptimize(gopher::ToJSON(dir));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * jsonSize()));
}

void BM_RapidJSONWriter(benchmark::State& state) {
  const auto& dir = menuDir();
  using Writer = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>,
                                   rapidjson::UTF8<>, rapidjson::CrtAllocator,
                                   rapidjson::kWriteValidateEncodingFlag>;
  auto str = [](Writer& w, const std::string& s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    w.Key("items");
    w.StartArray();
    for (const gopher::Item& item : dir.Items) {
      w.StartObject();
      const char type = static_cast<char>(item.Type);
      w.Key("type");
      w.String(&type, 1);
      w.Key("description");
      str(w, item.Description);
      w.Key("selector");
      str(w, item.Selector);
      w.Key("host");
      str(w, item.Host);
      w.Key("port");
      w.Int64(item.Port);
      w.Key("extras");
      w.StartArray();
      for (const std::string& e : item.Extras) str(w, e);
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * jsonSize()));
}

// A menu held in memory, handed out as a connection would: as much as the
// reader has room for.
class MemorySource : public gopher::Source {
 public:
  explicit MemorySource(std::string_view text) : rest_(text) {}
  gopher::Result<std::size_t> Read(char* buf, std::size_t n) override {
    n = std::min(n, rest_.size());
    std::memcpy(buf, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// Lines read before the allocation count starts: by then the reader's
// buffer has grown to the longest line and its list of extras to the most
// fields, which is the steady state.
constexpr std::size_t kWarmLines = 1000;

// Reads the whole menu with MenuReader, handing each item to `use`, and
// counts the allocations after the warm lines.
template <typename Use>
void readMenu(benchmark::State& state, Use use) {
  const std::string& text = menuText();
  std::uint64_t steadyAllocations = 0, steadyLines = 0;
  for (auto _ : state) {
    MemorySource source(text);
    gopher::MenuReader reader(source);
    std::size_t lines = 0;
    std::uint64_t warm = 0;
    for (;;) {
      if (lines == kWarmLines) warm = bench::allocations();
      auto next = reader.Next();
      if (!next) {
        state.SkipWithError(next.error().message().c_str());
        return;
      }
      if (*next == nullptr) break;
      use(**next);
      ++lines;
    }
    steadyAllocations += bench::allocations() - warm;
    steadyLines += lines - kWarmLines;
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["allocs/line"] =
      static_cast<double>(steadyAllocations) / static_cast<double>(steadyLines);
}

void BM_ReadMenu(benchmark::State& state) {
  readMenu(state, [](const gopher::ItemView& item) {
    benchmark::DoNotOptimize(item.Port);
  });
}

// Parse plus write, the work of a client that streams a menu: the output
// goes out (here: is dropped) whenever it passes 64 KiB, so its buffer is
// reused and stays small.
void readWrite(benchmark::State& state, gopher::MenuWriter::Form form) {
  std::string out;
  out.reserve(2 * 65536);
  std::uint64_t written = 0;
  gopher::MenuWriter writer(form);
  readMenu(state, [&](const gopher::ItemView& item) {
    if (!writer.Add(out, item)) std::abort();
    if (out.size() >= 65536) {
      written += out.size();
      benchmark::DoNotOptimize(out.data());
      out.clear();
    }
  });
  if (!writer.Finish(out)) std::abort();
  written += out.size();
  state.counters["out/in"] =
      static_cast<double>(written) /
      static_cast<double>(state.iterations() * menuText().size());
}

void BM_ReadWriteText(benchmark::State& state) {
  readWrite(state, gopher::MenuWriter::Form::Text);
}

void BM_ReadWriteJSON(benchmark::State& state) {
  readWrite(state, gopher::MenuWriter::Form::JSON);
}

BENCHMARK(BM_ParseItem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJSONWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMenu)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWriteText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWriteJSON)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
