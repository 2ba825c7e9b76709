// Parsing and writing a 100,000-line menu, and our JSON writer beside
// RapidJSON's Writer (UTF-8 validation on) on the same directory.
#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string_view>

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
  for (auto _ : state) benchmark::DoNotOptimize(parseAll(text));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * text.size()));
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

BENCHMARK(BM_ParseItem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJSONWriter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
