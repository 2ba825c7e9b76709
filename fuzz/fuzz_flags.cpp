// Any command line (arguments separated by NUL bytes): the flag parser
// never crashes, and every error has a message.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "examples/common/flags.h"

// Cuts the input at NUL bytes into arguments, parses them against four flags of different kinds
// and aborts when the result breaks a rule. An error must carry a message; a success must leave no
// more positionals than arguments, jobs within 1 to 256 and a wait that is not negative. The usage
// text must open with its heading whatever the outcome. For example, "-j", NUL, "8" gives two
// arguments, and a trailing NUL adds no empty third.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    args.push_back(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  bool json = false;
  long long jobs = 4;
  std::chrono::milliseconds wait = std::chrono::seconds(10);
  std::string proxy;
  common::FlagSet flags("prog");
  flags.addBool("json", &json, "display gopher directory as JSON");
  flags.addInt("j", &jobs, 1, 256, "connections at once");
  flags.addDuration("wait", &wait, "longest wait");
  flags.addString("proxy", &proxy, "proxy");
  switch (flags.parse(args)) {
    case common::FlagSet::Outcome::error:
      if (flags.message().empty()) std::abort();
      break;
    case common::FlagSet::Outcome::parsed:
      if (flags.positional().size() > args.size()) std::abort();
      if (jobs < 1 || jobs > 256 || wait.count() < 0) std::abort();
      break;
    case common::FlagSet::Outcome::help:
      break;
  }
  if (flags.usage().rfind("Usage of prog:\n", 0) != 0) std::abort();
  return 0;
}
