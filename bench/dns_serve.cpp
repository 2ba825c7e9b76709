// dns_serve: the tests' scripted DNS server as a program of its own, for
// the name-lookup part of scripts/bench-tls:
//
//   dns_serve PORT SUFFIX COUNT
//
// Listens on 127.0.0.1:PORT (UDP) and answers the A queries for the names
// n0.SUFFIX to n<COUNT-1>.SUFFIX with 127.0.0.1, their AAAA queries with
// no record, and any other name with NXDOMAIN. Prints "ready" once it
// listens and serves until its standard input ends; then prints
// "queries Q" and exits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/dns_server.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT SUFFIX COUNT\n", argv[0]);
    return 2;
  }
  testing_support::DnsServer dns(
      static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10)));
  if (!dns.ok()) {
    std::fprintf(stderr, "dns_serve: %s\n", dns.why().c_str());
    return 1;
  }
  const long count = std::strtol(argv[3], nullptr, 10);
  for (long i = 0; i < count; ++i)
    dns.script("n" + std::to_string(i) + "." + argv[2],
               {testing_support::DnsServer::answer({"127.0.0.1"})});
  std::printf("ready\n");
  std::fflush(stdout);
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  std::printf("queries %d\n", dns.queries());
  return 0;
}
