// names_load: many distinct names in flight at once through the engine,
// each answered by the tests' scripted name server, in a loopback-only
// namespace whose resolv.conf names it, for scripts/bench-context:
//
//   names_load [--names N]
//
// Fetches a 3-line menu under each of N (default 1000) names at once, and
// prints one line:
//
//   fetches N failed F queries Q peak_kib K
//
// with the peak resident memory of the process that fetched them (its
// name server and menu server threads included). Exits 1 when any fetch
// failed, 77 when no namespace can be had here.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gopher/gopher.h"
#include "tests/support/crowd_server.h"
#include "tests/support/dns_server.h"

int main(int argc, char** argv) {
  int names = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--names" && i + 1 < argc)
      names = std::atoi(argv[++i]);
    else
      return std::fprintf(stderr, "usage: %s [--names N]\n", argv[0]), 2;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  std::string why;
  auto got = testing_support::withNameServer(
      [&](testing_support::DnsServer& dns) -> std::string {
        testing_support::CrowdServer server;
        if (!server.ok()) return "\x01" + server.why();
        const std::string port = std::to_string(server.port());
        for (int i = 0; i < names; ++i)
          dns.script("n" + std::to_string(i) + ".test",
                     {testing_support::DnsServer::answer({"127.0.0.1"})});
        auto engine = gopher::Engine::Create();
        if (!engine) return engine.error().message();
        int failed = 0;
        for (int i = 0; i < names; ++i) {
          auto id = engine->Fetch(
              "gopher://n" + std::to_string(i) + ".test:" + port + "/1/menu/3",
              {},
              {.OnItem = [](const gopher::ItemView&) {},
               .OnData = {},
               .OnDone =
                   [&](gopher::Result<gopher::FetchOutcome> r) {
                     if (!r && failed++ == 0)
                       std::fprintf(stderr, "%s\n",
                                    r.error().message().c_str());
                   }});
          if (!id) return id.error().message();
        }
        if (auto ran = engine->Run(); !ran) return ran.error().message();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return "fetches " + std::to_string(names) + " failed " +
               std::to_string(failed) + " queries " +
               std::to_string(dns.queries()) + " peak_kib " +
               std::to_string(usage.ru_maxrss);
      },
      why, "127.0.0.1 localhost\n");
  if (!got) return std::fprintf(stderr, "names_load: %s\n", why.c_str()), 77;
  std::printf("%s\n", got->c_str());
  return got->find(" failed 0 ") != std::string::npos ? 0 : 1;
}
