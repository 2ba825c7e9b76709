// The engine: many fetches at once on one thread, driven by its own loop or
// by a loop of the test's own, each ending as the blocking call for the
// same server ends.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "gopher/gopher.h"
#include "support/certs.h"
#include "support/crowd_server.h"
#include "support/fixtures.h"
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
std::string sameRun(std::string s) {
  const std::string from = "tcp 127.0.0.1:";
  for (std::size_t at = s.find(from); at != std::string::npos;
       at = s.find(from, at + 1)) {
    const std::size_t arrow = s.find("->", at);
    if (arrow != std::string::npos)
      s.replace(at + 4, arrow - at - 4, "LOCAL");
  }
  return s;
}

Engine make() {
  auto engine = Engine::Create();
  if (!engine) ADD_FAILURE() << engine.error().message();
  return std::move(engine).value();
}

// Runs the engine's own loop to the end, a bounded number of turns.
void runAll(Engine& engine) {
  for (int turns = 0; engine.Active() > 0; ++turns) {
    ASSERT_LT(turns, 100000) << "the engine did not finish";
    auto once = engine.RunOnce(10s);
    ASSERT_TRUE(once) << once.error().message();
  }
}

std::string uriOf(const CrowdServer& server, const std::string& path,
                  bool tls = false) {
  return std::string(tls ? "gophers" : "gopher") + "://127.0.0.1:" +
         std::to_string(server.port()) + path;
}

// Each kind of reply, fetched by the engine and by the blocking calls.
const std::vector<std::string> kPaths = {
    "/1/menu/3",        "/1/menu/300",       "/1/cut/5",
    "/0/file/0",        "/9/file/100000",    "/9/drip/40/1",
    "/1/dripmenu/4/1",  "/9/reset/3000",     "/1/delay/50/menu/2",
    "/1/unknown",       "/7/menu/2%09query",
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
    const Record want = blocking(uris[i], options);
    EXPECT_EQ(got[i].calls, 1) << uris[i];
    EXPECT_EQ(sameRun(got[i].show()), sameRun(want.show())) << uris[i];
    if (!want.ok) {
      EXPECT_EQ(got[i].kind, want.kind) << uris[i];
    }
  }
  // What the table holds, beyond equality.
  auto at = [&](std::size_t i) { return got[i].show(); };
  EXPECT_EQ(at(0), menuReply(3).substr(0, menuReply(3).size() - 3) + "|ok");
  EXPECT_EQ(got[7].kind, ErrorKind::IO) << at(7);
  EXPECT_NE(got[7].message.find(": connection reset by peer"),
            std::string::npos) << at(7);
  EXPECT_EQ(got[11].kind, ErrorKind::Invalid) << at(11);
  EXPECT_EQ(got[11].message, "selector holds CR or LF");
  EXPECT_EQ(got[13].kind, ErrorKind::Invalid) << at(13);
  EXPECT_EQ(got[13].message, "dial tcp: address 65536: invalid port");
  EXPECT_EQ(got[14].kind, ErrorKind::Refused) << at(14);
  EXPECT_EQ(got[14].message, "dial tcp 127.0.0.1:1: connect: connection refused");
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

}  // namespace
}  // namespace gopher
