// The engine: many fetches at once on one thread, driven by its own loop or
// by a loop of the test's own, each ending as the blocking call for the
// same server ends.
#include "gopher/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.h"
#include "support/crowd_server.h"
#include "support/fixtures.h"
#include "support/microsocks.h"
#include "support/server.h"

namespace gopher {
namespace {

using namespace std::chrono_literals;
using testing_support::CrowdServer;
using testing_support::fileReply;
using testing_support::menuReply;

// How a fetch ended, in a form to compare: the items as menu text or the
// bytes, then the error's kind and message.
struct Record {
  std::string body;
  bool done = false, ok = false, endedByDot = false;
  ErrorKind kind{};
  std::string message;
  int calls = 0;  // of OnDone

  std::string show() const {
    std::string out = body.size() > 200 ? body.substr(0, 200) + "..." : body;
    if (ok) return out + "|ok";
    return out + "|error " + std::to_string(static_cast<int>(kind)) + ": " +
           message;
  }
};

FetchHandlers into(Record& r) {
  return {
      [&r](const ItemView& item) {
        std::string line;
        MenuWriter writer(MenuWriter::Form::Text);
        (void)writer.Add(line, item);
        r.body += line;
      },
      [&r](std::string_view bytes) { r.body += bytes; },
      [&r](Result<FetchOutcome> outcome) {
        ++r.calls;
        r.done = true;
        r.ok = outcome.ok();
        if (outcome) {
          r.endedByDot = outcome->EndedByDot;
        } else {
          r.kind = outcome.error().kind();
          r.message = outcome.error().message();
        }
      },
  };
}

// The blocking calls' account of the same fetch.
Record blocking(std::string_view uri, const FetchOptions& options) {
  Record r;
  r.done = true;
  auto fail = [&](const Error& e) {
    r.kind = e.kind();
    r.message = e.message();
    return r;
  };
  auto request = ParseURI(uri);
  if (!request) return fail(request.error());
  FetchOptions settings = options;
  settings.TLS = request->TLS;
  const Item& item = request->Target;
  if (item.Type == DIRECTORY || item.Type == INDEXSEARCH) {
    auto menu = OpenDirectory(item, settings);
    if (!menu) return fail(menu.error());
    for (;;) {
      auto next = menu->Next();
      if (!next) return fail(next.error());
      if (*next == nullptr) break;
      std::string line;
      MenuWriter writer(MenuWriter::Form::Text);
      (void)writer.Add(line, **next);
      r.body += line;
    }
  } else {
    auto body = FetchFile(item, settings);
    if (!body) return fail(body.error());
    char buf[4096];
    for (;;) {
      auto n = body->Read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      r.body.append(buf, *n);
    }
  }
  r.ok = true;
  return r;
}

// Local addresses in messages differ from run to run: "read tcp
// 127.0.0.1:PORT->..." keeps only the far end.
std::string sameRun(const std::string& s) {
  static const std::regex local("(tcp|tls) 127\\.0\\.0\\.1:[0-9]+->");
  return std::regex_replace(s, local, "$1 LOCAL->");
}

Engine make() {
  auto engine = Engine::Create();
  if (!engine) ADD_FAILURE() << engine.error().message();
  return std::move(engine).value();
}

// A bound on a test's waiting: a minute from its making.
struct Bound {
  std::chrono::steady_clock::time_point end =
      std::chrono::steady_clock::now() + 60s;
  bool over() const { return std::chrono::steady_clock::now() > end; }
};

// Runs the engine's own loop to the end, a bounded time.
void runAll(Engine& engine) {
  const auto bound = std::chrono::steady_clock::now() + 60s;
  while (engine.Active() > 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), bound)
        << "the engine did not finish";
    auto once = engine.RunOnce(1s);
    ASSERT_TRUE(once) << once.error().message();
  }
}

std::string uriOf(const CrowdServer& server, const std::string& path,
                  bool tls = false) {
  return std::string(tls ? "gophers" : "gopher") +
         "://127.0.0.1:" + std::to_string(server.port()) + path;
}

// Each kind of reply, fetched by the engine and by the blocking calls.
const std::vector<std::string> kPaths = {
    "/1/menu/3",         "/1/menu/300",       "/1/cut/5",
    "/0/file/0",         "/9/file/100000",    "/9/drip/40/1",
    "/1/dripmenu/4/1",   "/9/reset/3000",     "/1/delay/50/menu/2",
    "/1/unknown",        "/7/menu/2%09query", "/1/longline/65533",
    "/1/longline/65534",
};

TEST(Engine, EachFetchEndsAsTheBlockingCallDoes) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  std::vector<std::string> uris;
  for (const std::string& path : kPaths) uris.push_back(uriOf(server, path));
  // Refused before any I/O, in either form.
  uris.push_back("gopher://127.0.0.1:" + std::to_string(server.port()) +
                 "/0/a%0Db");
  uris.push_back("gopher://[::1/");
  uris.push_back("gopher://127.0.0.1:65536/1/");
  uris.push_back("gopher://127.0.0.1:1/1/");  // refused connection
  FetchOptions options;
  options.IdleTimeout = 5s;
  Engine engine = make();
  std::vector<Record> got(uris.size());
  for (std::size_t i = 0; i < uris.size(); ++i)
    ASSERT_TRUE(engine.Fetch(uris[i], options, into(got[i])));
  runAll(engine);
  for (std::size_t i = 0; i < uris.size(); ++i) {
    Record want = blocking(uris[i], options);
    Record mine = got[i];
    EXPECT_EQ(mine.calls, 1) << uris[i];
    if (uris[i].find("/reset/") != std::string::npos) {
      // How much comes before the reset is the kernel's choice.
      EXPECT_EQ(fileReply(3000).substr(0, mine.body.size()), mine.body);
      mine.body = want.body = "";
    }
    EXPECT_EQ(sameRun(mine.show()), sameRun(want.show())) << uris[i];
    if (!want.ok) {
      EXPECT_EQ(got[i].kind, want.kind) << uris[i];
    }
  }
  // What the table holds, beyond equality.
  auto at = [&](std::size_t i) { return got[i].show(); };
  EXPECT_TRUE(got[11].ok) << "a line of 65536 bytes with its CR LF fits";
  EXPECT_EQ(got[12].kind, ErrorKind::Protocol) << at(12);
  EXPECT_EQ(got[12].message, "menu line too long");
  EXPECT_EQ(at(0), menuReply(3).substr(0, menuReply(3).size() - 3) + "|ok");
  EXPECT_EQ(got[7].kind, ErrorKind::IO) << at(7);
  EXPECT_NE(got[7].message.find(": connection reset by peer"),
            std::string::npos)
      << at(7);
  EXPECT_EQ(got[13].kind, ErrorKind::Invalid) << at(13);
  EXPECT_EQ(got[13].message, "selector holds CR or LF");
  EXPECT_EQ(got[15].kind, ErrorKind::Invalid) << at(15);
  EXPECT_EQ(got[15].message, "dial tcp: address 65536: invalid port");
  EXPECT_EQ(got[16].kind, ErrorKind::Refused) << at(16);
  EXPECT_EQ(got[16].message,
            "dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(Engine, MenusSayWhetherTheDotLineEndedThem) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  Engine engine = make();
  Record whole, cut, file;
  ASSERT_TRUE(engine.Fetch(uriOf(server, "/1/menu/2"), {}, into(whole)));
  ASSERT_TRUE(engine.Fetch(uriOf(server, "/1/cut/2"), {}, into(cut)));
  ASSERT_TRUE(engine.Fetch(uriOf(server, "/0/file/10"), {}, into(file)));
  runAll(engine);
  EXPECT_TRUE(whole.ok && whole.endedByDot);
  EXPECT_TRUE(cut.ok && !cut.endedByDot);
  EXPECT_TRUE(file.ok && !file.endedByDot);
  EXPECT_EQ(file.body, fileReply(10));
}

// The replies of kPaths, fetched from `server` (over TLS when `tls`) `each`
// times apiece, all at once, through `options`; every record must equal the
// blocking call's for the same URI.
void expectCrowdAsBlocking(const CrowdServer& server, bool tls, int each,
                           const FetchOptions& options,
                           const std::vector<std::string>& paths) {
  std::vector<std::string> uris;
  for (int i = 0; i < each; ++i)
    for (const std::string& path : paths)
      uris.push_back(uriOf(server, path, tls));
  Engine engine = make();
  std::vector<Record> got(uris.size());
  for (std::size_t i = 0; i < uris.size(); ++i)
    ASSERT_TRUE(engine.Fetch(uris[i], options, into(got[i])));
  EXPECT_EQ(engine.Active(), uris.size());
  runAll(engine);
  std::map<std::string, std::string> want;
  for (const std::string& path : paths)
    want[uriOf(server, path, tls)] =
        sameRun(blocking(uriOf(server, path, tls), options).show());
  for (std::size_t i = 0; i < uris.size(); ++i) {
    ASSERT_EQ(got[i].calls, 1) << uris[i];
    if (uris[i].find("/reset/") != std::string::npos) {
      // How much comes before the reset is the kernel's choice.
      Record error = got[i];
      ASSERT_EQ(fileReply(100).substr(0, error.body.size()), error.body);
      error.body.clear();
      ASSERT_EQ(sameRun(error.show()),
                want[uris[i]].substr(want[uris[i]].find('|')))
          << uris[i];
      continue;
    }
    ASSERT_EQ(sameRun(got[i].show()), want[uris[i]]) << uris[i];
  }
}

const std::vector<std::string> kCrowd = {
    "/1/menu/20",   "/9/file/5000", "/9/drip/20/2", "/1/delay/100/menu/3",
    "/9/reset/100", "/1/silent",    "/1/cut/4",     "/1/dripmenu/3/2",
};

TEST(Engine, HundredsAtOnce) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  FetchOptions options;
  options.IdleTimeout = 1s;
  expectCrowdAsBlocking(server, false, 80, options, kCrowd);
}

#if GOPHER_TEST_TLS
TEST(Engine, HundredsAtOnceOverTls) {
  const testing_support::Certificates& certs =
      testing_support::testCertificates();
  ASSERT_TRUE(certs.ok()) << certs.why;
  setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  CrowdServer server(certs.certFile, certs.keyFile);
  ASSERT_TRUE(server.ok()) << server.why();
  // The server makes its handshakes one after another: no idle time-out
  // short enough for a silent server's turn would leave the last of them
  // time for theirs, so the silent one stays out here.
  FetchOptions options;
  options.IdleTimeout = 20s;
  std::vector<std::string> paths;
  for (const std::string& path : kCrowd)
    if (path != "/1/silent") paths.push_back(path);
  expectCrowdAsBlocking(server, true, 30, options, paths);
  unsetenv("SSL_CERT_FILE");
}
#endif

#if GOPHER_TEST_TLS
// A menu over TLS from a server that keeps the connection open: what the
// session holds after a turn's reads is read on, though the socket has
// nothing more to say.
TEST(Engine, TlsMenuFromAServerThatStaysOpen) {
  const testing_support::Certificates& certs =
      testing_support::testCertificates();
  ASSERT_TRUE(certs.ok()) << certs.why;
  setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  for (int lines : {10, 700, 3000}) {
    testing_support::ScriptedServer::Script script{
        menuReply(lines), testing_support::ScriptedServer::Then::hold};
    script.certFile = certs.certFile;
    script.keyFile = certs.keyFile;
    testing_support::ScriptedServer server(script);
    ASSERT_TRUE(server.ok());
    Engine engine = make();
    Record r;
    FetchOptions options;
    options.IdleTimeout = 20s;  // a safety: the menu's "." ends it
    ASSERT_TRUE(engine.Fetch("gophers://" + server.address() + "/1/", options,
                             into(r)));
    const auto start = std::chrono::steady_clock::now();
    runAll(engine);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << lines;
    EXPECT_TRUE(r.ok && r.endedByDot) << lines << ": " << r.message;
    EXPECT_TRUE(r.body == menuReply(lines, false)) << lines;
    server.release();
  }
  unsetenv("SSL_CERT_FILE");
}
#endif

TEST(Engine, HundredsAtOnceThroughMicrosocks) {
  testing_support::Microsocks proxy;
  if (!proxy.ok()) GTEST_SKIP() << proxy.why();
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  FetchOptions options;
  options.IdleTimeout = 1s;
  for (const char* scheme : {"socks5", "socks5h"}) {
    options.Proxy =
        std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy.port());
    expectCrowdAsBlocking(server, false, 25, options,
                          {"/1/menu/20", "/9/file/5000", "/9/drip/20/2",
                           "/1/delay/100/menu/3", "/1/silent"});
  }
}

// A stop of one fetch amid many, by Cancel and by its token from another
// thread: those end canceled at once, the others as they would have.
TEST(Engine, StopOneAmidMany) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  Engine engine = make();
  std::vector<Record> got(200);
  std::vector<Engine::FetchId> ids;
  std::stop_source stopper;
  for (std::size_t i = 0; i < got.size(); ++i) {
    FetchOptions options;
    if (i == 77) options.Stop = stopper.get_token();
    const std::string path =
        i == 33 || i == 77 ? "/1/silent" : "/1/delay/200/menu/3";
    auto id = engine.Fetch(uriOf(server, path), options, into(got[i]));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // Both once every silent fetch has reached the server.
  for (Bound bound; server.silent() < 2;) {
    ASSERT_FALSE(bound.over());
    ASSERT_TRUE(engine.RunOnce(10ms));
  }
  engine.Cancel(ids[33]);
  EXPECT_TRUE(got[33].done) << "Cancel ends a fetch before it returns";
  std::thread([&] { stopper.request_stop(); }).join();
  runAll(engine);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].calls, 1) << i;
    if (i == 33 || i == 77) {
      EXPECT_EQ(got[i].show(), "|error " +
                                   std::to_string(int(ErrorKind::Canceled)) +
                                   ": operation canceled");
    } else {
      EXPECT_EQ(got[i].show(), menuReply(3, false) + "|ok") << i;
    }
  }
  engine.Cancel(ids[33]);  // ended: ignored
  EXPECT_EQ(got[33].calls, 1);
}

// A loop of the test's own: epoll, with the engine's descriptors and its
// timer as WatchSockets and WatchTimer give them.
TEST(Engine, DrivenFromAForeignEpollLoop) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  // The loop's state outlives the engine, which tells it what to forget as
  // it goes.
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::map<int, Engine::Want> watched;
  std::optional<std::chrono::steady_clock::time_point> timer;
  bool timerSet = false;
  std::optional<Engine> owned = make();
  Engine& engine = *owned;
  // Descriptors let go while a batch of events is reported: the rest of
  // the batch's events for them are stale, as the header says.
  std::set<int> forgotten;
  engine.WatchSockets([&](int fd, Engine::Want want) {
    epoll_event ev{};
    ev.data.fd = fd;
    ev.events =
        (want == Engine::Want::Read || want == Engine::Want::ReadWrite ? EPOLLIN
                                                                       : 0u) |
        (want == Engine::Want::Write || want == Engine::Want::ReadWrite
             ? EPOLLOUT
             : 0u);
    if (want == Engine::Want::None) {
      EXPECT_EQ(watched.erase(fd), 1u) << "forgot a descriptor never watched";
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      forgotten.insert(fd);
      return;
    }
    const bool known = watched.count(fd) != 0;
    watched[fd] = want;
    epoll_ctl(ep, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  });
  engine.WatchTimer([&](std::optional<std::chrono::milliseconds> in) {
    timer.reset();
    timerSet = in.has_value();
    if (in) timer = std::chrono::steady_clock::now() + *in;
  });
  const std::vector<std::string> paths = {"/1/menu/5", "/9/file/20000",
                                          "/9/drip/10/2", "/1/delay/50/menu/2",
                                          "/1/silent"};
  FetchOptions options;
  options.IdleTimeout = 300ms;
  std::vector<Record> got(100);
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_TRUE(engine.Fetch(uriOf(server, paths[i % paths.size()]), options,
                             into(got[i])));
  for (Bound bound; engine.Active() > 0;) {
    ASSERT_FALSE(bound.over());
    int ms = 1000;
    if (timer) {
      const auto in = std::chrono::ceil<std::chrono::milliseconds>(
          *timer - std::chrono::steady_clock::now());
      ms = in.count() < 0 ? 0 : static_cast<int>(in.count());
    }
    epoll_event events[64];
    const int n = epoll_wait(ep, events, 64, ms);
    forgotten.clear();
    for (int i = 0; i < n; ++i) {
      if (forgotten.count(events[i].data.fd) != 0) continue;
      engine.SocketReady(
          events[i].data.fd,
          (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0,
          (events[i].events & EPOLLOUT) != 0);
    }
    if (timer && std::chrono::steady_clock::now() >= *timer) {
      timer.reset();
      engine.TimerDue();
    }
  }
  std::vector<std::string> want;
  for (const std::string& path : paths)
    want.push_back(sameRun(blocking(uriOf(server, path), options).show()));
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(sameRun(got[i].show()), want[i % paths.size()]) << i;
  // Only the engine's own wake-up is left, until the engine goes: then
  // nothing, and no timer, with a fetch left in flight too.
  EXPECT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched.count(engine.WakeDescriptor()), 1u);
  Record left;
  ASSERT_TRUE(engine.Fetch(uriOf(server, "/1/silent"), options, into(left)));
  for (Bound bound; watched.size() < 2;) {
    ASSERT_FALSE(bound.over());
    if (timer) engine.TimerDue();
  }
  ASSERT_TRUE(engine.After(1h, [](Engine&) { ADD_FAILURE() << "ran"; }));
  EXPECT_TRUE(timerSet);
  owned.reset();
  EXPECT_TRUE(watched.empty()) << watched.size() << " left watched";
  EXPECT_FALSE(timerSet);
  EXPECT_EQ(left.calls, 0);
  close(ep);
}

// A foreign loop that lets go (WatchSockets(nullptr)) hands what the
// engine watches back to its own epoll: Run finishes the fetches.
TEST(Engine, AForeignLoopHandsBackToEpoll) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  Engine engine = make();
  std::map<int, Engine::Want> watched;
  engine.WatchSockets([&](int fd, Engine::Want want) {
    if (want == Engine::Want::None)
      watched.erase(fd);
    else
      watched[fd] = want;
  });
  engine.WatchTimer([](std::optional<std::chrono::milliseconds>) {});
  std::vector<Record> got(3);
  for (Record& r : got)
    ASSERT_TRUE(engine.Fetch(uriOf(server, "/1/delay/50/menu/2"), {}, into(r)));
  // Started, so that sockets are watched, by the loop's timer alone.
  for (Bound bound; watched.size() < got.size() + 1;) {
    ASSERT_FALSE(bound.over());
    engine.TimerDue();
  }
  engine.WatchTimer(nullptr);
  engine.WatchSockets(nullptr);
  ASSERT_TRUE(engine.Run());
  for (const Record& r : got) EXPECT_EQ(r.show(), menuReply(2, false) + "|ok");
}

// While every fetch waits on a server that says nothing, the engine sleeps:
// a handful of wake-ups for the lot, not one per fetch or per millisecond.
TEST(Engine, NeverSpinsWhileFetchesWait) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  Engine engine = make();
  FetchOptions options;
  options.IdleTimeout = 1s;
  std::vector<Record> got(100);
  for (Record& r : got)
    ASSERT_TRUE(engine.Fetch(uriOf(server, "/1/silent"), options, into(r)));
  auto ended = [&] {
    std::size_t n = 0;
    for (const Record& r : got) n += r.done;
    return n;
  };
  const auto bound = std::chrono::steady_clock::now() + 30s;
  while (server.silent() + ended() < got.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), bound);
    ASSERT_TRUE(engine.RunOnce(100ms));
  }
  // Now nothing happens until the idle time-outs.
  int waiting = 0;
  for (; engine.Active() > 0; ++waiting) {
    ASSERT_LT(std::chrono::steady_clock::now(), bound);
    ASSERT_TRUE(engine.RunOnce(10s));
  }
  // The time-outs fall due as the fetches started, which a loaded machine
  // spreads out: at most a wake-up for each, where a spinning loop would
  // wake thousands of times in the second they wait.
  RecordProperty("wake_ups", waiting);
  EXPECT_LE(waiting, static_cast<int>(got.size()) + 5)
      << "wake-ups while every fetch waited";
  for (const Record& r : got)
    EXPECT_NE(r.message.find(": i/o timeout"), std::string::npos) << r.show();
}

// A slow consumer pauses a fetch: nothing more arrives until it resumes,
// and then the rest, in order, as if it had never paused.
TEST(Engine, PauseHoldsTheReplyUntilResumed) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  for (const std::string path : {"/9/file/3000000", "/1/menu/5000"}) {
    Engine engine = make();
    Record r;
    Engine::FetchId id = 0;
    bool paused = false;
    std::size_t deliveries = 0;
    FetchHandlers h = into(r);
    auto onItem = h.OnItem;
    auto onData = h.OnData;
    auto pauseOnce = [&] {
      ++deliveries;
      if (!paused && deliveries == 3) {
        engine.Pause(id);
        paused = true;
      }
    };
    h.OnItem = [&](const ItemView& v) {
      onItem(v);
      pauseOnce();
    };
    h.OnData = [&](std::string_view b) {
      onData(b);
      pauseOnce();
    };
    FetchOptions options;
    options.IdleTimeout = 400ms;  // not counted while paused
    auto fetched = engine.Fetch(uriOf(server, path), options, std::move(h));
    ASSERT_TRUE(fetched);
    id = *fetched;
    for (Bound bound; !paused && !r.done;) {
      ASSERT_FALSE(bound.over());
      ASSERT_TRUE(engine.RunOnce(1s));
    }
    ASSERT_TRUE(paused) << r.show();
    // Two idle time-outs' worth of waiting: nothing comes, nothing ends.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(engine.RunOnce(100ms));
    EXPECT_EQ(deliveries, 3u) << path;
    EXPECT_FALSE(r.done) << path << ": " << r.show();
    engine.Resume(id);
    runAll(engine);
    EXPECT_TRUE(r.ok) << path << ": " << r.message;
    const std::string want =
        path[1] == '9' ? fileReply(3000000) : menuReply(5000, false);
    EXPECT_TRUE(r.body == want) << path;
  }
}

// Out of descriptors, a fetch ends with a Limit error and the others go on.
// A CrowdServer in a process of its own, forked before this process starts
// any thread: this process's descriptor limit does not bind it.
class CrowdProcess {
 public:
  CrowdProcess() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      CrowdServer server;
      const std::uint16_t port = server.ok() ? server.port() : 0;
      (void)!write(fds[1], &port, sizeof port);
      // Serves until the parent closes its end of the pipe, or goes.
      pollfd p{fds[1], POLLERR, 0};
      (void)poll(&p, 1, 120000);
      _exit(0);
    }
    close(fds[1]);
    pipe_ = fds[0];
    std::uint16_t port = 0;
    if (read(pipe_, &port, sizeof port) == sizeof port) port_ = port;
  }
  ~CrowdProcess() {
    if (pipe_ >= 0) close(pipe_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;  // the child serves while this stays open
  std::uint16_t port_ = 0;
};

// Out of descriptors, a fetch ends with a Limit error and the others go on;
// so too under caps that leave more in flight than descriptors: a fetch
// that meets the limit ends as Limit, none is lost and none waits for
// ever.
TEST(Engine, DescriptorLimitEndsOnlyTheFetchesItMeets) {
  CrowdProcess server;
  ASSERT_NE(server.port(), 0);
  const std::string uri =
      "gopher://127.0.0.1:" + std::to_string(server.port()) +
      "/1/delay/100/menu/2";
  for (std::size_t cap : {0, 40}) {
    SCOPED_TRACE(cap == 0 ? "no caps" : "40 in flight");
    auto engine = Engine::Create();
    ASSERT_TRUE(engine) << engine.error().message();
    engine->SetLimits({.InFlight = cap});
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const rlimit limit{testing_support::openDescriptors() + 20, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<Record> records(60);
    for (Record& r : records) ASSERT_TRUE(engine->Fetch(uri, {}, into(r)));
    for (Bound bound; engine->Active() > 0 && !bound.over();)
      if (!engine->RunOnce(1s)) break;
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(engine->Active(), 0u);
    int ok = 0, limited = 0;
    for (const Record& r : records) {
      ASSERT_EQ(r.calls, 1);
      if (r.ok && r.body == menuReply(2, false)) {
        ++ok;
      } else {
        ++limited;
        EXPECT_EQ(r.kind, ErrorKind::Limit) << r.show();
        EXPECT_EQ(r.message,
                  "dial tcp 127.0.0.1:" + std::to_string(server.port()) +
                      ": socket: too many open files");
      }
    }
    EXPECT_GT(ok, 0);
    EXPECT_GT(limited, 0);
  }
}

// Fetches submitted from other threads through Post, and stopped from
// other threads by their tokens, while the engine's thread runs it (the TSan
// build runs this: scripts/test-tsan).
TEST(EngineThreads, SubmitAndStopFromOtherThreads) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  Engine engine = make();
  constexpr int kThreads = 4, kEach = 25;
  std::vector<Record> got(kThreads * kEach);
  std::vector<std::stop_source> stops(got.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::size_t n = static_cast<std::size_t>(t * kEach + i);
        const bool silent = n % 3 == 0;
        const std::string uri =
            uriOf(server, silent ? "/1/silent" : "/1/menu/4");
        FetchOptions options;
        options.Stop = stops[n].get_token();
        auto done = engine.Post([&got, n, uri, options](Engine& e) {
          (void)e.Fetch(uri, options, into(got[n]));
        });
        EXPECT_TRUE(done) << done.error().message();
      }
    });
  // The silent ones stop from yet other threads once the server holds them.
  std::thread stopper([&] {
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while (server.silent() < (got.size() + 2) / 3 &&
           std::chrono::steady_clock::now() < bound)
      std::this_thread::yield();
    for (std::size_t n = 0; n < got.size(); n += 3) stops[n].request_stop();
  });
  auto ended = [&] {
    std::size_t n = 0;
    for (const Record& r : got) n += r.done;
    return n;
  };
  for (Bound bound; ended() < got.size();) {
    ASSERT_FALSE(bound.over()) << ended() << " ended";
    ASSERT_TRUE(engine.RunOnce(100ms));
  }
  for (std::thread& t : threads) t.join();
  stopper.join();
  for (std::size_t n = 0; n < got.size(); ++n) {
    ASSERT_EQ(got[n].calls, 1) << n;
    if (n % 3 == 0)
      EXPECT_EQ(got[n].message, "operation canceled") << n;
    else
      EXPECT_EQ(got[n].show(), menuReply(4, false) + "|ok") << n;
  }
}

}  // namespace
}  // namespace gopher
