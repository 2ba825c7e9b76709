// The menu reader, over every line index the library has (a byte at a
// time, SSE2, AVX2 where the processor runs it) and with its fast path for
// common lines, reads what a line at a time through ParseItem reads: the
// same items, the same refusals with the same messages, the same end, and
// its views write the same text and JSON as those items. The first byte
// sets the size of the reads, the rest is the reply.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/inputs.h"
#include "gopher/gopher.h"
#include "gopher/text/items.h"
#include "gopher/text/simd.h"

namespace {

// What a read of the menu gives: each item's text and JSON, each refused
// line with its message, and how it ended.
std::vector<std::string> expected(std::string_view reply) {
  std::vector<std::string> out;
  while (!reply.empty()) {
    const std::size_t lf = reply.find('\n');
    const std::string_view line = reply.substr(0, lf);
    reply.remove_prefix(lf == std::string_view::npos ? reply.size() : lf + 1);
    const std::string_view text = gopher::detail::trimLineEnds(line);
    if (text.empty()) continue;
    if (text == ".") {
      out.emplace_back("end by dot");
      return out;
    }
    auto item = gopher::ParseItem(text);
    if (!item) {
      out.push_back("refused " + std::string(text) + " " +
                    item.error().message());
      continue;
    }
    out.push_back(gopher::MarshalText(*item).value());
    out.push_back(gopher::MarshalJSON(*item).value());
  }
  out.emplace_back("end");
  return out;
}

std::vector<std::string> read(std::string_view reply, std::size_t chunk) {
  std::vector<std::string> out;
  fuzzing::Bytes source(reply, chunk);
  gopher::MenuReader reader(
      source, [&](std::string_view line, const gopher::Error& why) {
        out.push_back("refused " + std::string(line) + " " + why.message());
      });
  for (;;) {
    auto next = reader.Next();
    if (!next) std::abort();  // no line is too long here
    if (*next == nullptr) break;
    std::string text, json;
    gopher::MenuWriter asText(gopher::MenuWriter::Form::Text);
    gopher::MenuWriter asJSON(gopher::MenuWriter::Form::JSON);
    if (!asText.Add(text, **next) || !asJSON.Add(json, **next) ||
        !asJSON.Finish(json))
      std::abort();
    out.push_back(text);
    out.push_back(json.substr(10, json.size() - 12));  // {"items":[...]}
  }
  out.emplace_back(reader.EndedByDot() ? "end by dot" : "end");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using gopher::detail::Simd;
  if (size == 0) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1,
                               size - 1);
  // Lines too long for the reader end it with an error instead.
  std::size_t longest = 0;
  for (std::string_view rest = reply; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    longest =
        std::max(longest, lf == std::string_view::npos ? rest.size() : lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  if (longest >= 65535) return 0;

  const std::vector<std::string> want = expected(reply);
  for (Simd simd : {Simd::portable, Simd::sse2, Simd::avx2}) {
    if (!gopher::detail::simdRuns(simd)) continue;
    gopher::detail::useSimd(simd);
    if (read(reply, 1 + data[0] % 64 * 97) != want) std::abort();
  }
  gopher::detail::useSimd(gopher::detail::bestSimd());
  return 0;
}
