// The allocation-failure sweep, as SQLite tests malloc: for each public
// operation, runs N = 1, 2, 3, ... fail the N-th allocation (only it, or it
// and every later one) until a run meets no failure. Every run must end as
// the run without failures does, or with an out-of-memory error: never an
// exception, an abort or a leak (LeakSanitizer checks the ASan build). The
// count of runs per operation and mode goes to the test log.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "gopher/gopher.h"
#include "support/certs.h"
#include "support/fixtures.h"
#include "support/kinds.h"
#include "support/memory_source.h"
#include "support/process.h"
#include "support/server.h"
#if GOPHER_TEST_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "support/tls_server.h"
#endif
#include "support/view_of.h"

namespace gopher {
namespace {

using alloc_hooks::Mode;
using testing_support::ScriptedServer;

// A client that fails mid-handshake leaves the scripted TLS server writing
// to a closed connection: an error for it, not the end of the program.
[[maybe_unused]] const auto kNoSigpipe = std::signal(SIGPIPE, SIG_IGN);

// How one run ended, kept without allocating.
struct Outcome {
  bool ok = true;
  ErrorKind kind{};
  char message[200] = {};
};

template <typename T>
Outcome of(const Result<T>& r) noexcept {
  Outcome o;
  if (!r) {
    o.ok = false;
    o.kind = r.error().kind();
    std::strncpy(o.message, r.error().message().c_str(), sizeof o.message - 1);
  }
  return o;
}

struct Operation {
  const char* name;
  std::function<Outcome()> run;
  // Made afresh before each run, outside the count (a server for one
  // connection, a source read once).
  std::function<void()> prepare = [] {};
  // Whether OpenSSL's own allocations count (and fail) too. A handshake
  // makes thousands of them, so that sweep takes every 17th N.
  bool openssl = false;
};

const char* modeName(Mode mode) {
  return mode == Mode::only ? "N-th only" : "N-th and later";
}

void sweep(const Operation& op, Mode mode) {
  op.prepare();
  const Outcome normal = op.run();
  // Operations that fail say so in their names; every other one succeeds
  // when memory does not run out.
  ASSERT_EQ(normal.ok, std::strstr(op.name, "(fails)") == nullptr)
      << op.name << ": " << normal.message;
  ASSERT_NE(normal.kind, ErrorKind::OutOfMemory) << op.name;
  std::uint64_t runs = 0;
  for (std::uint64_t n = 1;; n += op.openssl ? 17 : 1) {
    ++runs;
    op.prepare();
    Outcome got;
    bool threw = false;
    alloc_hooks::arm(n, mode, op.openssl);
    try {
      got = op.run();
    } catch (...) {
      threw = true;
    }
    const alloc_hooks::Counts counts = alloc_hooks::disarm();
    ASSERT_FALSE(threw) << op.name << ", " << modeName(mode) << ", N = " << n
                        << ": an exception escaped";
    // Errors of a kind, since their messages name a new port each run.
    const bool same =
        got.ok == normal.ok && (got.ok || got.kind == normal.kind);
    // OpenSSL turns its own failed allocations into whatever failure they
    // cause (a certificate that does not verify, an "internal error"), and
    // allocates on its way out: of those, only a TLS error is asked, never
    // an exception, a crash, a leak or a success it should not be.
    const bool tlsError = op.openssl && !got.ok && got.kind == ErrorKind::TLS;
    EXPECT_TRUE(same || tlsError ||
                (!got.ok && got.kind == ErrorKind::OutOfMemory))
        << op.name << ", " << modeName(mode) << ", N = " << n << ": "
        << (got.ok ? "a value" : got.message) << " ("
        << testing::PrintToString(got.kind) << ")";
    if (mode == Mode::fromOn && !got.ok && got.kind == ErrorKind::OutOfMemory) {
      EXPECT_NE(std::strstr(got.message, "out of memory"), nullptr)
          << op.name << ", N = " << n << ": " << got.message;
    }
    // Once memory is gone, the way out asks for none.
    if (mode == Mode::fromOn && !op.openssl) {
      EXPECT_EQ(counts.afterFailure, 0u)
          << op.name << ", N = " << n << ": the failure path allocates";
    }
    if (counts.failed == 0) {
      std::printf("allocation sweep: %-46s %-15s %4llu runs\n", op.name,
                  modeName(mode), static_cast<unsigned long long>(runs));
      return;
    }
    if (testing::Test::HasFailure()) return;
    ASSERT_LT(n, 1000000u) << op.name << ": no end to the allocations";
  }
}

void sweepBoth(const std::vector<Operation>& ops) {
  for (const Operation& op : ops)
    for (Mode mode : {Mode::only, Mode::fromOn}) {
      sweep(op, mode);
      if (testing::Test::HasFatalFailure()) return;
    }
}

const std::string kMenu =
    "iWelcome\t\tlocalhost\t70\r\n"
    "1Docs\t/docs\tlocalhost\t70\t+\r\n"
    "0A file\t/a b\tlocalhost\t7070\tx\ty\r\n"
    "\tno type\r\n"
    "ibad port\t\th\tx\r\n"
    ".\r\n";

Directory menuDir() {
  Directory dir;
  for (std::string_view line :
       {"iWelcome\t\tlocalhost\t70", "1Docs\t/docs\tlocalhost\t70\t+",
        "0<A & \xc3\xa9\xff>\t/a b\t::1\t7070\tx\ty"})
    dir.Items.push_back(ParseItem(line).value());
  return dir;
}

TEST(AllocationFailure, ItemsMenusAndURIs) {
  const Directory dir = menuDir();
  const Item& item = dir.Items[2];
  const Item dotted{FILE, "", "/a/../b c", "fe80::1%eth0", 70, {}};
  std::vector<std::string_view> extras;
  const ItemView view = testing_support::viewOf(item, extras);
  const std::vector<ItemView> views(3, view);
  auto writeAll = [&](MenuWriter::Form form) {
    std::string out;
    MenuWriter writer(form);
    for (const Item& i : dir.Items)
      if (auto added = writer.Add(out, i); !added) return of(added);
    for (const ItemView& v : views)
      if (auto added = writer.Add(out, v); !added) return of(added);
    return of(writer.Finish(out));
  };
  const std::string line = "0A file\t/a b\tlocalhost\t7070\tx\ty\r\n";

  std::optional<testing_support::MemorySource> source;
  auto freshSource = [&] { source.emplace(kMenu, 7); };
  auto readAll = [&](std::size_t readSize) {
    std::size_t refused = 0;
    MenuReader reader(*source,
                      [&](std::string_view, const Error&) { ++refused; });
    reader.SetReadSize(readSize);
    std::string text;
    MenuWriter writer(MenuWriter::Form::JSON);
    for (;;) {
      auto next = reader.Next();
      if (!next) return of(next);
      if (*next == nullptr) return of(writer.Finish(text));
      if (auto added = writer.Add(text, **next); !added) return of(added);
      if (auto uri = ToURI(**next); !uri) return of(uri);
    }
  };

  sweepBoth({
      {"ParseItem", [&] { return of(ParseItem(line)); }},
      {"ParseItem, refused (fails)",
       [&] { return of(ParseItem("\tno type")); }},
      {"ParseURI",
       [&] {
         return of(
             ParseURI("gopher://[fe80::1%25eth0]:7070/1/a%20long%20"
                      "selector%2E%2E/and/more?a query"));
       }},
      {"ParseURI, refused (fails)",
       [&] { return of(ParseURI("gopher://h:x/")); }},
      {"ToURI", [&] { return of(ToURI(dotted)); }},
      {"ToURI of a view", [&] { return of(ToURI(view)); }},
      {"ToURI, refused (fails)",
       [&] {
         return of(ToURI(Item{FILE, "", "x", "a b", 70, {}}));
       }},
      {"PercentEncode",
       [&] { return of(PercentEncode("a long text, to be escaped.")); }},
      {"PercentDecode",
       [&] { return of(PercentDecode("a%20long%20text%2C%20escaped%2E")); }},
      {"PercentDecode, refused (fails)",
       [&] { return of(PercentDecode("a long text, then %zz")); }},
      {"MarshalText", [&] { return of(MarshalText(item)); }},
      {"MarshalJSON", [&] { return of(MarshalJSON(item)); }},
      {"ToText", [&] { return of(ToText(dir)); }},
      {"ToJSON", [&] { return of(ToJSON(dir)); }},
      {"ItemView::ToItem", [&] { return of(view.ToItem()); }},
      {"Quote, appending",
       [&] {
         std::string out;
         return of(Quote(out, "a\tb\xff\xc3\xa9 and more than fits in place"));
       }},
      {"MenuWriter, text", [&] { return writeAll(MenuWriter::Form::Text); }},
      {"MenuWriter, JSON", [&] { return writeAll(MenuWriter::Form::JSON); }},
      {"MenuReader over a buffer", [&] { return readAll(0); }, freshSource},
      {"MenuReader, read size 100000", [&] { return readAll(100000); },
       freshSource},
  });
}

// Reads a stream to its end, or to `limit` bytes.
Outcome readToEnd(Stream& body, std::size_t limit = SIZE_MAX) {
  char buf[700];
  for (std::size_t got = 0; got < limit;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return of(n);
    if (*n == 0) break;
    got += *n;
  }
  return Outcome{};
}

Outcome readMenu(MenuReader& reader) {
  for (;;) {
    auto next = reader.Next();
    if (!next) return of(next);
    if (*next == nullptr) return Outcome{};
  }
}

// What is fetched, and how: the items and URIs of a menu and a file, and
// the options. Each run's server is made by `serve`, which may move it
// and so change these.
struct Target {
  Item menu, file;
  std::string menuUri, fileUri;
  FetchOptions options;
  std::size_t fileBytes = SIZE_MAX;  // read so much of the file, or all
};

std::vector<Operation> fetches(const char* const (&names)[5], const Target& t,
                               const std::function<void()>& serve) {
  return {
      {names[0], [&] { return of(FetchDirectory(t.menu, t.options)); }, serve},
      {names[1],
       [&] {
         auto reader = OpenDirectory(t.menu, t.options);
         if (!reader) return of(reader);
         return readMenu(*reader);
       },
       serve},
      {names[2],
       [&] {
         auto body = FetchFile(t.file, t.options);
         if (!body) return of(body);
         return readToEnd(*body, t.fileBytes);
       },
       serve},
      {names[3], [&] { return of(Get(t.menuUri, t.options)); }, serve},
      {names[4],
       [&] {
         auto got = Get(t.fileUri, t.options);
         if (!got) return of(got);
         return readToEnd(*got->Body, t.fileBytes);
       },
       serve},
  };
}

std::string uri(const std::string& scheme, const Item& item) {
  return scheme + "://" + item.Host + ":" + std::to_string(item.Port) + "/" +
         static_cast<char>(item.Type) + item.Selector;
}

TEST(AllocationFailure, FetchingOverLoopback) {
  testing_support::RepeatServer server(kMenu);
  ASSERT_TRUE(server.ok());
  const std::string address = server.address();
  const auto port = static_cast<std::int64_t>(
      std::stoi(address.substr(address.rfind(':') + 1)));
  Target t;
  t.menu = {DIRECTORY, "", "/", "127.0.0.1", port, {}};
  t.file = {FILE, "", "/f", "127.0.0.1", port, {}};
  t.menuUri = uri("gopher", t.menu);
  t.fileUri = uri("gopher", t.file);
  t.options.OnRefused = [](std::string_view, const Error&) {};
  static const char* const names[] = {
      "plain: FetchDirectory", "plain: OpenDirectory",
      "plain: FetchFile, Body read", "plain: Get, menu",
      "plain: Get, file, Body read"};
  sweepBoth(fetches(names, t, [] {}));
}

// The fetches over TLS, OpenSSL's own allocations failing too or not.
void sweepTLS(const char* const (&names)[5], bool openssl) {
  if (!SupportsTLS()) GTEST_SKIP() << "built without TLS";
  const auto& certs = testing_support::testCertificates();
  if (!certs.ok()) GTEST_SKIP() << certs.why;
  setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  // A server for each connection, each on a port of its own.
  std::optional<ScriptedServer> server;
  ScriptedServer::Script script{kMenu};
  script.certFile = certs.certFile;
  script.keyFile = certs.keyFile;
  Target t;
  t.menu = {DIRECTORY, "", "/", "127.0.0.1", 0, {}};
  t.file = {FILE, "", "/f", "127.0.0.1", 0, {}};
  t.options.TLS = true;
  t.options.OnRefused = [](std::string_view, const Error&) {};
  auto serve = [&] {
    server.reset();
    server.emplace(script);
    t.menu.Port = t.file.Port = server->port();
    t.menuUri = uri("gophers", t.menu);
    t.fileUri = uri("gophers", t.file);
  };
  serve();
  ASSERT_TRUE(server->ok()) << server->why();
  std::vector<Operation> ops = fetches(names, t, serve);
  for (Operation& op : ops) op.openssl = openssl;
  sweepBoth(ops);
  unsetenv("SSL_CERT_FILE");
}

TEST(AllocationFailure, FetchingOverTLS) {
  static const char* const names[] = {
      "tls: FetchDirectory", "tls: OpenDirectory", "tls: FetchFile, Body read",
      "tls: Get, menu", "tls: Get, file, Body read"};
  sweepTLS(names, false);
}

TEST(AllocationFailure, FetchingOverTLSWithOpenSSLFailingToo) {
  static const char* const names[] = {
      "tls+openssl: FetchDirectory", "tls+openssl: OpenDirectory",
      "tls+openssl: FetchFile, Body read", "tls+openssl: Get, menu",
      "tls+openssl: Get, file, Body read"};
  sweepTLS(names, true);
}

#if GOPHER_TEST_TLS
// The first TLS fetch of a process, where OpenSSL sets itself up, with its
// N-th allocation failing (OpenSSL's own counted), each N in a process of
// its own: the fetch succeeds or fails for want of memory (or as OpenSSL
// turns the failure into a TLS error), never with "unknown error", and the
// next fetch, with memory back, succeeds. Parts of OpenSSL 3.0's setup run
// once per process and stay failed (its locks, its error queue, its tables
// of algorithms), which no retry can mend: the runs where the next fetch
// still failed are printed.
constexpr const char* kFirstFetchEnv = "GOPHER_FIRST_TLS_FETCH";

struct FirstFetch {
  bool firstOk = false, secondOk = false, setupBroken = false;
  int firstKind = 0, secondKind = 0;
  unsigned long long failed = 0;
  std::string messages;
};

// In the child: the two fetches, reported on standard output.
[[noreturn]] void firstFetchChild(const char* args) {
  unsigned long long n = 0;
  int mode = 0, port = 0;
  if (std::sscanf(args, "%llu %d %d", &n, &mode, &port) != 3) _exit(3);
  Item file{FILE, "", "/f", "127.0.0.1", port, {}};
  FetchOptions options;
  options.TLS = true;
  auto fetch = [&]() -> Outcome {
    auto body = FetchFile(file, options);
    if (!body) return of(body);
    char buf[4096];
    for (;;) {
      auto got = body->Read(buf, sizeof buf);
      if (!got || *got == 0) return of(got);
    }
  };
  alloc_hooks::arm(n, mode == 0 ? Mode::only : Mode::fromOn, true);
  const Outcome first = fetch();
  const alloc_hooks::Counts counts = alloc_hooks::disarm();
  const Outcome second = fetch();
  // OpenSSL's one-time setup, or its error queue, failed for good.
  ERR_raise(ERR_LIB_USER, 1);
  const bool broken =
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr) != 1 ||
      ERR_get_error() == 0;
  std::printf("first-tls: %d %d %d %d %d %llu %s|%s\n", first.ok,
              static_cast<int>(first.kind), second.ok,
              static_cast<int>(second.kind), broken,
              static_cast<unsigned long long>(counts.failed), first.message,
              second.message);
  std::fflush(stdout);
  _exit(0);
}

TEST(AllocationFailure, FirstTLSFetchOfAProcess) {
  if (const char* args = std::getenv(kFirstFetchEnv)) firstFetchChild(args);
  const auto& certs = testing_support::testCertificates();
  if (!certs.ok()) GTEST_SKIP() << certs.why;
  testing_support::TlsRepeatServer server("raw", certs.certFile, certs.keyFile);
  ASSERT_TRUE(server.ok());
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  int brokenRuns = 0, internalRuns = 0, runs = 0;
  for (int mode : {0, 1}) {
    for (unsigned long long n = 1;; n += n < 64 ? 1 : (mode == 0 ? 97 : 499)) {
      testing_support::Streams streams;
      streams.env = {std::string(kFirstFetchEnv) + "=" + std::to_string(n) +
                         " " + std::to_string(mode) + " " +
                         std::to_string(server.port()),
                     "SSL_CERT_FILE=" + certs.caFile};
      const auto run = testing_support::runProgram(
          self, "gopher_alloc_tests",
          {"--gtest_filter=AllocationFailure.FirstTLSFetchOfAProcess"},
          streams);
      ++runs;
      const std::size_t at = run.out.find("first-tls: ");
      ASSERT_NE(at, std::string::npos)
          << "N = " << n << " (status " << run.status << ", signal "
          << run.signal << "): " << run.out << run.err;
      FirstFetch f;
      int firstOk, secondOk, broken, used = 0;
      ASSERT_EQ(
          std::sscanf(run.out.c_str() + at, "first-tls: %d %d %d %d %d %llu %n",
                      &firstOk, &f.firstKind, &secondOk, &f.secondKind, &broken,
                      &f.failed, &used),
          6)
          << run.out;
      f.messages = run.out.substr(at + static_cast<std::size_t>(used));
      const auto kind = [](int k) { return static_cast<ErrorKind>(k); };
      SCOPED_TRACE("N = " + std::to_string(n) + (mode ? ", and later" : "") +
                   ": " + f.messages);
      EXPECT_TRUE(firstOk || kind(f.firstKind) == ErrorKind::OutOfMemory ||
                  kind(f.firstKind) == ErrorKind::TLS);
      EXPECT_EQ(f.messages.find("unknown error"), std::string::npos);
      // With memory back, TLS works again, or says for good that memory
      // ran out (OpenSSL's setup failed where it cannot be run again), or
      // OpenSSL's own state stays broken (its table of algorithms, say,
      // which makes every certificate's digest "too weak"): those are
      // counted and shown.
      EXPECT_TRUE(secondOk || kind(f.secondKind) == ErrorKind::OutOfMemory ||
                  kind(f.secondKind) == ErrorKind::TLS);
      if (broken) {
        EXPECT_FALSE(secondOk);
      }
      if (!secondOk) {
        ++(kind(f.secondKind) == ErrorKind::OutOfMemory ? brokenRuns
                                                        : internalRuns);
        if (mode == 0)
          std::printf("first TLS fetch, N = %llu: %s", n, f.messages.c_str());
      }
      if (f.failed == 0 || testing::Test::HasFailure()) break;
      ASSERT_LT(n, 1000000u) << "no end to the allocations";
    }
  }
  std::printf(
      "first TLS fetch: %d runs, %d left TLS out of memory for good, %d "
      "with OpenSSL's own state broken\n",
      runs, brokenRuns, internalRuns);
}
#endif

// The ways a fetch fails, each message built while memory runs out.
TEST(AllocationFailure, FailingFetches) {
  std::optional<ScriptedServer> server;
  ScriptedServer::Script script{"iA\t\th\t1\r\n"};
  Item menu{DIRECTORY, "", "/", "127.0.0.1", 0, {}};
  Item file{FILE, "", "/f", "127.0.0.1", 0, {}};
  auto serveWith = [&](ScriptedServer::Script s) {
    return [&, s] {
      server.reset();
      server.emplace(s);
      menu.Port = file.Port = server->port();
    };
  };
  ScriptedServer::Script reset = script;
  reset.then = ScriptedServer::Then::reset;
  ScriptedServer::Script silent{"", ScriptedServer::Then::hold};
  ScriptedServer::Script tooLong{"i" + std::string(70000, 'x') + "\r\n"};
  const Item refusedPort{DIRECTORY, "", "/", "127.0.0.1", 1, {}};
  const Item crlf{FILE, "", "/a\r\nb", "127.0.0.1", 1, {}};
  FetchOptions idle;
  idle.IdleTimeout = std::chrono::milliseconds(20);
  FetchOptions stopped;
  std::stop_source stop;
  stop.request_stop();
  stopped.Stop = stop.get_token();
  FetchOptions badProxy;
  badProxy.Proxy = "http://127.0.0.1:8080";
  const std::string badScheme = "gopherx://127.0.0.1/1/";
  // A proxy that refuses the connection (reply 5), and a server whose
  // certificate names another host.
  ScriptedServer::Script proxyRefuses{
      std::string("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 12),
      ScriptedServer::Then::hold};
  proxyRefuses.replyAtOnce = true;
  FetchOptions throughProxy;
  auto serveProxy = [&] {
    server.reset();
    server.emplace(proxyRefuses);
    throughProxy.Proxy =
        "socks5h://127.0.0.1:" + std::to_string(server->port());
  };
  const auto& certs = testing_support::testCertificates();
  ScriptedServer::Script wrongName{"", ScriptedServer::Then::close};
  wrongName.certFile = certs.wrongNameCert;
  wrongName.keyFile = certs.wrongNameKey;
  FetchOptions tls;
  tls.TLS = true;
  if (certs.ok()) setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  auto bodyRead = [&](const FetchOptions& options) {
    auto body = FetchFile(file, options);
    if (!body) return of(body);
    return readToEnd(*body);
  };
  sweepBoth({
      {"connection refused (fails)",
       [&] { return of(FetchDirectory(refusedPort)); }},
      {"selector with CR LF (fails)", [&] { return of(FetchFile(crlf)); }},
      {"a directory as a file (fails)", [&] { return of(FetchFile(menu)); }},
      {"a stop before the fetch (fails)",
       [&] { return of(FetchDirectory(menu, stopped)); }},
      {"a proxy URI that does not read (fails)",
       [&] { return of(FetchDirectory(menu, badProxy)); }},
      {"Get of another scheme (fails)", [&] { return of(Get(badScheme)); }},
      {"menu cut by a reset (fails)", [&] { return of(FetchDirectory(menu)); },
       serveWith(reset)},
      {"Body read of a reset (fails)", [&] { return bodyRead({}); },
       serveWith(reset)},
      {"Body read timing out (fails)", [&] { return bodyRead(idle); },
       serveWith(silent)},
      {"menu line too long (fails)", [&] { return of(FetchDirectory(menu)); },
       serveWith(tooLong)},
      {"a proxy refusing the connection (fails)",
       [&] { return of(FetchDirectory(menu, throughProxy)); }, serveProxy},
      {"tls: a certificate for another name (fails)",
       [&] { return of(FetchDirectory(menu, tls)); }, serveWith(wrongName)},
      {"read of a moved-from stream (fails)",
       [&] {
         auto body = FetchFile(file);
         if (!body) return of(body);
         Stream taken = std::move(*body);
         return readToEnd(*body);
       },
       serveWith(script)},
  });
  unsetenv("SSL_CERT_FILE");
}

// A SOCKS5 proxy in script: it takes no authentication and reports the
// connection made, then the reply follows as the server's, and the
// connection stays open.
TEST(AllocationFailure, FetchingThroughSOCKS5) {
  const std::string handshake(
      "\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x46", 12);
  std::optional<ScriptedServer> proxy;
  ScriptedServer::Script script{handshake + kMenu, ScriptedServer::Then::hold};
  script.replyAtOnce = true;
  Target t;
  t.menu = {DIRECTORY, "", "/", "gopher.example", 70, {}};
  t.file = {FILE, "", "/f", "gopher.example", 70, {}};
  t.menuUri = "gopher://gopher.example/1/";
  t.fileUri = "gopher://gopher.example/0/f";
  t.fileBytes = kMenu.size();  // the connection is held open after it
  t.options.OnRefused = [](std::string_view, const Error&) {};
  auto serve = [&] {
    proxy.reset();
    proxy.emplace(script);
    t.options.Proxy = "socks5h://127.0.0.1:" + std::to_string(proxy->port());
  };
  static const char* const names[] = {
      "socks5: FetchDirectory", "socks5: OpenDirectory",
      "socks5: FetchFile, Body read", "socks5: Get, menu",
      "socks5: Get, file, Body read"};
  sweepBoth(fetches(names, t, serve));
}

}  // namespace
}  // namespace gopher
