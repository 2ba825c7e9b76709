// The gateway's target policy against request forgery, inside a
// loopback-only network namespace with a scripted name server: loopback,
// private and mapped addresses are refused by default, by literal and by
// name; a name that resolves to a public address and then to loopback
// (DNS rebinding) connects to neither; a port not opened is refused. Every
// refusal is a 403, and nothing reaches the servers behind the gateway.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/dns_server.h"
#include "tests/support/http_client.h"
#include "tests/support/server.h"

namespace {

using testing_support::DnsServer;

const std::string kGateway = GOPHER_HTTP_PATH;

// What failed, one line each; empty when all held.
struct Report {
  std::string lines;
  void fail(const std::string& line) { lines += line + "\n"; }
};

// Requests `target` and checks the status is one of `statuses`.
void expectStatus(Report& report, int port, const std::string& target,
                  std::initializer_list<int> statuses) {
  auto r = testing_support::httpGet(port, target);
  if (!r) return report.fail(target + ": no reply");
  for (int s : statuses)
    if (r->status == s) return;
  report.fail(target + ": status " + std::to_string(r->status) + "\n" +
              r->body);
}

bool accepted(int listener) {
  pollfd p{listener, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

TEST(HttpForgery, RefusedTargetsReachNothing) {
  std::string why;
  auto result = testing_support::withNameServer(
      [](DnsServer& dns) {
        Report report;
        testing_support::SiteServer site;
        auto six = testing_support::listenOnLoopback(AF_INET6, 4);
        if (!site.ok()) return std::string("\x01no site server");
        const std::string p = std::to_string(site.port());
        const std::string p6 = six.fd >= 0 ? std::to_string(six.port) : p;
        site.set("/x", {"iReached\tx\t(NULL)\t0\r\n.\r\n"});

        dns.script("inside.test", {DnsServer::answer({"127.0.0.1", "::1"})});
        dns.script("mapped.test", {DnsServer::answer({"::ffff:127.0.0.1"})});
        dns.script("private.test",
                   {DnsServer::answer({"10.1.2.3", "fd00::1"})});
        dns.script("metadata.test", {DnsServer::answer({"169.254.169.254"})});
        dns.script("zero.test", {DnsServer::answer({"0.0.0.0"})});
        dns.script("teredo.test", {DnsServer::answer({"2001::7f00:1"})});
        // Public first, loopback the second time it is asked, with a TTL
        // of 0 as a rebinding name has, so that it is asked again.
        dns.script("rebind.test", DnsServer::Type::A,
                   {DnsServer::answer({"1.2.3.4"}, 0),
                    DnsServer::answer({"127.0.0.1"}, 0)});
        dns.script("rebind.test", DnsServer::Type::AAAA,
                   {DnsServer::answer({}, 0)});
        // Both at once: the public one is approved but cannot be reached
        // here, the loopback one is refused.
        dns.script("both.test", {DnsServer::answer({"1.2.3.4", "127.0.0.1"})});

        {
          // The site's port is open, so that only the address decides.
          testing_support::GatewayProgram g(kGateway, {"-ports", p + "," + p6});
          if (!g.ok()) return std::string("\x01the gateway did not start");
          for (const std::string host :
               {"127.0.0.1",
                "127.0.0.2",
                "[::1]",
                "[::ffff:127.0.0.1]",
                "[::ffff:7f00:1]",
                "[::127.0.0.1]",
                "[64:ff9b::7f00:1]",
                "0.0.0.0",
                "[::]",
                "10.0.0.1",
                "192.168.1.1",
                "172.16.0.1",
                "169.254.169.254",
                "[fe80::1]",
                "[fd00::1]",
                "224.0.0.1",
                "127.1",
                "2130706433",
                "0x7f000001",
                "localhost",
                "inside.test",
                "mapped.test",
                "private.test",
                "metadata.test",
                "zero.test",
                "100.64.0.1",
                "198.18.0.1",
                "[2002:7f00:1::]",
                "[64:ff9b:1::7f00:1]",
                "[2001:0:4136:e378:8000:63bf:80ff:fffe]",
                "teredo.test"})
            expectStatus(report, g.port(),
                         "/" + std::string(host) + ":" + p + "/1/x", {403});
          expectStatus(report, g.port(), "/[::1]:" + p6 + "/1/x", {403});
          // The rebinding name: its public answer is approved (and cannot be
          // reached in this namespace), its loopback answer is not.
          expectStatus(report, g.port(), "/rebind.test:" + p + "/1/x", {502});
          expectStatus(report, g.port(), "/rebind.test:" + p + "/1/x", {403});
          expectStatus(report, g.port(), "/both.test:" + p + "/1/x",
                       {403, 502});
          if (dns.queries("rebind.test", DnsServer::Type::A) < 2)
            report.fail(
                "rebind.test was looked up " +
                std::to_string(dns.queries("rebind.test", DnsServer::Type::A)) +
                " times");
        }
        {
          // Loopback allowed, but only port 70: any other port is refused
          // before a lookup or a connection.
          testing_support::GatewayProgram g(kGateway,
                                            {"-allow", "127.0.0.0/8,::1"});
          if (!g.ok()) return std::string("\x01the gateway did not start");
          for (const std::string& port :
               {p, std::string("6379"), std::string("25")})
            expectStatus(report, g.port(), "/127.0.0.1:" + port + "/1/x",
                         {403});
          expectStatus(report, g.port(), "/inside.test:" + p + "/1/x", {403});
        }
        if (!site.requests().empty())
          report.fail("the site was reached: " + site.requests()[0]);
        if (six.fd >= 0 && accepted(six.fd))
          report.fail("the ::1 listener was reached");
        {
          // The same site, opened: it was reachable all along.
          testing_support::GatewayProgram g(
              kGateway, {"-allow", "127.0.0.0/8", "-ports", p});
          expectStatus(report, g.port(), "/inside.test:" + p + "/1/x", {200});
          if (site.requests().empty())
            report.fail("the opened site was not reached");
        }
        if (six.fd >= 0) close(six.fd);
        return report.lines;
      },
      why);
  if (!result) GTEST_SKIP() << "no namespaces here: " << why;
  EXPECT_EQ(*result, "");
}

}  // namespace
