// One real error of every kind the library gives, each made by a fetch
// against loopback fixtures and checked for its kind, its errno, the
// std::errc it equals and its advice on retrying. The test prints the
// errors as Markdown table rows, the table of kinds in README.md.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "gopher/gopher.h"
#include "support/certs.h"
#include "support/crowd_server.h"
#include "support/dns_server.h"
#include "support/fixtures.h"
#include "support/kinds.h"
#include "support/microsocks.h"
#include "support/process.h"
#include "support/server.h"

namespace gopher {
namespace {

using namespace std::chrono_literals;
using testing_support::CrowdServer;

// What a row's fetch gave: its error, or why it could not be made here, or
// what succeeded where it should have failed.
struct Made {
  std::optional<Error> error;
  std::string notMade, succeeded;
};

Made notMade(std::string why) { return {std::nullopt, std::move(why), ""}; }
// A row that this build cannot make by its nature, not for want of
// something on the machine: it is left out of the table, not skipped.
const std::string kNotInThisBuild = "\x02";
[[maybe_unused]] Made notInThisBuild(std::string why) {
  return notMade(kNotInThisBuild + why);
}
Made succeeded(std::string what) { return {std::nullopt, "", std::move(what)}; }

// The URI fetched to its end, a Body read to its last byte.
Made fetch(const std::string& uri, const FetchOptions& options = {}) {
  auto r = Get(uri, options);
  if (!r) return {r.error(), "", ""};
  if (r->Body) {
    char buf[4096];
    for (;;) {
      auto n = r->Body->Read(buf, sizeof buf);
      if (!n) return {n.error(), "", ""};
      if (*n == 0) break;
    }
  }
  return succeeded("the fetch of " + uri);
}

// An error across a process boundary: kind, errno, reply code, message.
std::string pack(const Made& made) {
  if (!made.succeeded.empty()) return "\x02" + made.succeeded;
  if (!made.error) return "\x01" + made.notMade;
  const Error& e = *made.error;
  return std::to_string(static_cast<int>(e.kind())) + " " +
         std::to_string(e.osError()) + " " + std::to_string(e.proxyReply()) +
         " " + e.message();
}

Made unpack(const std::optional<std::string>& got, const std::string& why) {
  if (!got) return notMade(why);
  if (!got->empty() && (*got)[0] == '\x02') return succeeded(got->substr(1));
  int kind = 0, os = 0, reply = 0, used = 0;
  if (sscanf(got->c_str(), "%d %d %d %n", &kind, &os, &reply, &used) != 3)
    return notMade("the child gave " + *got);
  Error e(static_cast<ErrorKind>(kind), got->substr(used), os);
  e.withProxyReply(reply);
  return {e, "", ""};
}

Made inChild(const std::function<Made()>& body) {
  std::string why;
  return unpack(
      testing_support::inChildProcess([&] { return pack(body()); }, why), why);
}

// Runs `script` (ip commands) inside a loopback-only namespace, then body.
Made inNamespace(const std::string& script, const std::function<Made()>& body) {
  std::string why;
  auto got = testing_support::inLoopbackNamespace(
      [&] {
        if (!script.empty() &&
            system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
          return "\x01" + script + ": failed";
        return pack(body());
      },
      why);
  return unpack(got, why);
}

// A fetch from a server of its own, gone before the next row: several rows
// fork, and a fork while another thread holds an allocator's lock (the
// sanitizer's, say) leaves the child waiting for ever.
Made fromServer(const std::function<Made(const std::string& at)>& body) {
  CrowdServer server;
  if (!server.ok()) return notMade(server.why());
  return body("127.0.0.1:" + std::to_string(server.port()));
}

Made withNameServer(
    const std::function<Made(testing_support::DnsServer&)>& body) {
  std::string why;
  auto got = testing_support::withNameServer(
      [&](testing_support::DnsServer& dns) { return pack(body(dns)); }, why,
      "127.0.0.1 localhost\n::1 localhost\n", "timeout:1 attempts:1");
  return unpack(got, why);
}

std::string errnoName(int err) {
  if (err == 0) return "";
  const char* name = strerrorname_np(err);
  return name != nullptr ? name : std::to_string(err);
}

// The std::errc values that the header says kinds equal, by name.
const std::pair<std::errc, const char*> kEquivalents[] = {
    {std::errc::invalid_argument, "invalid_argument"},
    {std::errc::connection_refused, "connection_refused"},
    {std::errc::host_unreachable, "host_unreachable"},
    {std::errc::network_unreachable, "network_unreachable"},
    {std::errc::timed_out, "timed_out"},
    {std::errc::operation_canceled, "operation_canceled"},
    {std::errc::permission_denied, "permission_denied"},
    {std::errc::too_many_files_open, "too_many_files_open"},
    {std::errc::not_enough_memory, "not_enough_memory"},
};

TEST(ErrorKinds, OneRealErrorOfEach) {
  // Nothing listens there; the rows that use it fail before a connect or
  // at the connect.
  const std::string nobody =
      "127.0.0.1:" + std::to_string(testing_support::freeLoopbackPort());

  struct Row {
    ErrorKind kind;
    std::string label;               // the kind column
    std::optional<std::errc> equal;  // what code() equals, if anything
    bool retryable;
    int osError;
    std::function<Made()> make;
  };
  const std::vector<Row> rows = {
      {ErrorKind::Invalid, "Invalid", std::errc::invalid_argument, false, 0,
       [&] { return fetch("gopher://" + nobody + "/0a%0D%0Ab"); }},
      {ErrorKind::NotFound,
       "NotFound",
       {},
       false,
       0,
       [] {
         return withNameServer([](testing_support::DnsServer& dns) {
           dns.script("gone.test", {testing_support::DnsServer::nxdomain()});
           return fetch("gopher://gone.test/");
         });
       }},
      {ErrorKind::Lookup,
       "Lookup",
       {},
       true,
       0,
       [] {
         return withNameServer([](testing_support::DnsServer& dns) {
           dns.script("failing.test", {testing_support::DnsServer::servfail()});
           return fetch("gopher://failing.test/");
         });
       }},
      {ErrorKind::Refused, "Refused", std::errc::connection_refused, false,
       ECONNREFUSED, [&] { return fetch("gopher://" + nobody + "/"); }},
      // A route of type unreachable answers a connect at once; an address
      // with no route at all is a network unreachable.
      {ErrorKind::HostUnreachable, "HostUnreachable",
       std::errc::host_unreachable, true, EHOSTUNREACH,
       [] {
         return inNamespace("ip route add unreachable 203.0.113.0/24",
                            [] { return fetch("gopher://203.0.113.1/"); });
       }},
      {ErrorKind::NetworkUnreachable, "NetworkUnreachable",
       std::errc::network_unreachable, true, ENETUNREACH,
       [] {
         return inNamespace("", [] { return fetch("gopher://198.51.100.1/"); });
       }},
      {ErrorKind::TimedOut, "TimedOut (connect)", std::errc::timed_out, true, 0,
       [] {
         std::string why;
         auto got = testing_support::inBlackHoleNamespace(
             [] {
               FetchOptions options;
               options.ConnectTimeout = 200ms;
               return pack(fetch(std::string("gopher://") +
                                     testing_support::kBlackHole4 + "/",
                                 options));
             },
             why);
         return unpack(got, why);
       }},
      {ErrorKind::TimedOut, "TimedOut (idle)", std::errc::timed_out, true, 0,
       [] {
         return fromServer([](const std::string& at) {
           FetchOptions options;
           options.IdleTimeout = 200ms;
           return fetch("gopher://" + at + "/1/silent", options);
         });
       }},
      {ErrorKind::TimedOut, "TimedOut (deadline)", std::errc::timed_out, true,
       0,
       [] {
         return fromServer([](const std::string& at) {
           FetchOptions options;
           options.Deadline = 300ms;
           options.IdleTimeout = 5s;
           return fetch("gopher://" + at + "/0/drip/1000/20", options);
         });
       }},
      {ErrorKind::Canceled, "Canceled", std::errc::operation_canceled, false, 0,
       [&] {
         std::stop_source stop;
         stop.request_stop();
         FetchOptions options;
         options.Stop = stop.get_token();
         return fetch("gopher://" + nobody + "/1/", options);
       }},
      {ErrorKind::Denied, "Denied", std::errc::permission_denied, false, 0,
       [&] {
         FetchOptions options;
         options.ApproveAddress = [](const sockaddr*, socklen_t) {
           return false;
         };
         return fetch("gopher://" + nobody + "/1/", options);
       }},
      {ErrorKind::TLS,
       "TLS",
       {},
       false,
       0,
       [] {
#if GOPHER_TEST_TLS
         // A name, not an address, so that the reason is the name's; the
         // certificate is for other.test.
         const auto& certs = testing_support::testCertificates();
         if (!certs.ok()) return notMade(certs.why);
         std::string why;
         auto got = testing_support::inLoopbackNamespace(
             [&] {
               CrowdServer tls(certs.wrongNameCert, certs.wrongNameKey);
               if (!tls.ok()) return "\x01" + tls.why();
               setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
               return pack(fetch("gophers://tls.test:" +
                                 std::to_string(tls.port()) + "/1/menu/3"));
             },
             why, "127.0.0.1 tls.test\n");
         return unpack(got, why);
#else
         return notInThisBuild("built without TLS");
#endif
       }},
      {ErrorKind::Proxy,
       "Proxy",
       {},
       true,
       ECONNREFUSED,
       [&] {
         FetchOptions options;
         options.Proxy = "socks5h://" + nobody;
         return fetch("gopher://gopher.example/1/", options);
       }},
      {ErrorKind::ProxyReply,
       "ProxyReply (code 5)",
       {},
       false,
       0,
       [&] {
         testing_support::Microsocks proxy;
         if (!proxy.ok()) return notMade(proxy.why());
         FetchOptions options;
         options.Proxy = "socks5h://127.0.0.1:" + std::to_string(proxy.port());
         return fetch("gopher://" + nobody + "/1/", options);
       }},
      {ErrorKind::Protocol,
       "Protocol",
       {},
       false,
       0,
       [] {
         return fromServer([](const std::string& at) {
           return fetch("gopher://" + at + "/1/longline/70000");
         });
       }},
      {ErrorKind::IO,
       "IO",
       {},
       true,
       ECONNRESET,
       [] {
         return fromServer([](const std::string& at) {
           return fetch("gopher://" + at + "/0/reset/10");
         });
       }},
      // A limit of no descriptors at all: the fetch's socket is the first
      // it asks for.
      {ErrorKind::Limit, "Limit", std::errc::too_many_files_open, true, EMFILE,
       [&] {
         return inChild([&] {
           rlimit cap{};
           getrlimit(RLIMIT_NOFILE, &cap);
           cap.rlim_cur = 0;
           if (setrlimit(RLIMIT_NOFILE, &cap) != 0)
             return notMade("setrlimit failed");
           return fetch("gopher://" + nobody + "/1/");
         });
       }},
      // A line of 64 MiB, parsed where the address space may grow by 16 MiB
      // only: the copy of its description cannot be had. Blocks that large
      // are mapped afresh, never served from memory freed before.
      {ErrorKind::OutOfMemory, "OutOfMemory", std::errc::not_enough_memory,
       false, 0,
       [] {
#if defined(GOPHER_UNDER_ASAN)
         return notInThisBuild(
             "the sanitizer's shadow memory needs the address space");
#else
         return inChild([] {
           const std::string line =
               "i" + std::string(std::size_t{64} << 20, 'x');
           std::ifstream statm("/proc/self/statm");
           std::size_t pages = 0;
           statm >> pages;
           const rlim_t room =
               pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) +
               (std::size_t{16} << 20);
           const rlimit cap{room, room};
           if (setrlimit(RLIMIT_AS, &cap) != 0)
             return notMade("setrlimit failed");
           auto item = ParseItem(line);
           return item ? succeeded("ParseItem") : Made{item.error(), "", ""};
         });
#endif
       }},
  };

  std::string table =
      "| kind | message | errno | code() == std::errc:: | retryable |\n"
      "|---|---|---|---|---|\n";
  std::vector<std::string> skipped;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const Made made = row.make();
    if (!made.succeeded.empty()) {
      ADD_FAILURE() << made.succeeded << " succeeded";
      continue;
    }
    if (!made.error) {
      if (made.notMade.rfind(kNotInThisBuild, 0) == 0)
        std::cout << row.label << ": not in this build, "
                  << made.notMade.substr(kNotInThisBuild.size()) << "\n";
      else
        skipped.push_back(row.label + ": " + made.notMade);
      continue;
    }
    const Error& e = *made.error;
    EXPECT_EQ(e.kind(), row.kind) << e.message();
    EXPECT_EQ(e.osError(), row.osError) << e.message();
    EXPECT_EQ(e.retryable(), row.retryable) << e.message();
    EXPECT_EQ(e.code(), make_error_code(row.kind));
    EXPECT_TRUE(e.code().category() == ErrorCategory());
    std::string equal;
    for (const auto& [c, name] : kEquivalents) {
      EXPECT_EQ(e.code() == c, row.equal == c)
          << std::make_error_code(c).message() << ": " << e.message();
      if (e.code() == c) equal = name;
    }
    table += "| " + row.label + " | `" + e.message() + "` | " +
             errnoName(e.osError()) + " | " + equal + " | " +
             (e.retryable() ? "yes" : "no") + " |\n";
  }
  std::cout << table << std::flush;
  if (!skipped.empty()) {
    std::string list;
    for (const std::string& s : skipped) list += "\n  " + s;
    GTEST_SKIP() << "rows not made here:" << list;
  }
}

}  // namespace
}  // namespace gopher
