// gopher/asio.h on standalone Asio: each completion token, cancellation
// through the handler's slot (a fetch that loses to a timer ends), errors
// as error_codes beside the library's message, and an io_context whose
// run() returns once no fetch is left.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gopher/asio.h"
#include "support/crowd_server.h"

namespace gopher {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing_support::CrowdServer;
using testing_support::fileReply;
using testing_support::menuReply;

std::string uriOf(const CrowdServer& server, const std::string& path) {
  return "gopher://127.0.0.1:" + std::to_string(server.port()) + path;
}

// The items of a menu as menu text, or a file's bytes, as they come.
struct Collect {
  std::string body;
  AsioEngine::Parts parts() {
    return {.OnItem =
                [this](const ItemView& item) {
                  MenuWriter writer(MenuWriter::Form::Text);
                  (void)writer.Add(body, item);
                },
            .OnData = [this](std::string_view b) { body.append(b); }};
  }
};

AsioEngine make(asio::io_context& io) {
  auto engine = AsioEngine::Create(io);
  if (!engine) ADD_FAILURE() << engine.error().message();
  return std::move(engine).value();
}

// Runs io to its end, which must come by itself: no fetch, no timer left.
void runToEnd(asio::io_context& io) {
  std::promise<void> stopped;
  std::thread watchdog([&, done = stopped.get_future()] {
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "run() did not return";
      io.stop();
    }
  });
  io.run();
  stopped.set_value();
  watchdog.join();
}

TEST(AsioAdapter, CallbackTokenAndRunReturns) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  asio::io_context io;
  AsioEngine engine = make(io);
  struct Got {
    Collect c;
    std::error_code ec;
    FetchReport report;
    int calls = 0;
  };
  std::vector<std::string> uris = {
      uriOf(server, "/1/menu/3"), uriOf(server, "/9/file/5000"),
      uriOf(server, "/1/cut/2"), "http://x/", "gopher://127.0.0.1:1/1/"};
  std::vector<Got> got(uris.size());
  std::vector<Engine::FetchId> ids;
  for (std::size_t i = 0; i < uris.size(); ++i) {
    AsioEngine::Parts parts = got[i].c.parts();
    parts.OnId = [&](Engine::FetchId id) { ids.push_back(id); };
    engine.Fetch(uris[i], {}, std::move(parts),
                 [&g = got[i]](std::error_code ec, FetchReport r) {
                   ++g.calls;
                   g.ec = ec;
                   g.report = std::move(r);
                 });
  }
  EXPECT_EQ(ids.size(), uris.size()) << "a callback initiates at once";
  for (const Got& g : got) EXPECT_EQ(g.calls, 0) << "completed inside Fetch";
  runToEnd(io);  // the engine is still there
  for (const Got& g : got) ASSERT_EQ(g.calls, 1);
  EXPECT_FALSE(got[0].ec);
  EXPECT_EQ(got[0].c.body, menuReply(3, false));
  EXPECT_TRUE(got[0].report.Outcome.EndedByDot);
  EXPECT_FALSE(got[0].report.Failure);
  EXPECT_EQ(got[1].c.body, fileReply(5000));
  EXPECT_EQ(got[1].report.Outcome.Bytes, 5000u);
  EXPECT_FALSE(got[2].ec);
  EXPECT_FALSE(got[2].report.Outcome.EndedByDot);
  // Refused before any I/O, and by the server's host: the code compares
  // with std::errc and the kind, the message is the library's.
  EXPECT_EQ(got[3].ec, ErrorKind::Invalid);
  EXPECT_EQ(got[3].ec, std::errc::invalid_argument);
  ASSERT_TRUE(got[3].report.Failure);
  EXPECT_EQ(got[3].report.Failure->message(), "invalid scheme for uri");
  EXPECT_EQ(got[4].ec, std::errc::connection_refused);
  ASSERT_TRUE(got[4].report.Failure);
  EXPECT_EQ(got[4].report.Failure->message(),
            "dial tcp 127.0.0.1:1: connect: connection refused");
  // Once more on the same io_context and engine: it still serves.
  io.restart();
  Got again;
  Item menu;
  menu.Type = DIRECTORY;
  menu.Selector = "/menu/1";
  menu.Host = "127.0.0.1";
  menu.Port = server.port();
  engine.Fetch(menu, {}, again.c.parts(), [&](std::error_code ec, FetchReport) {
    ++again.calls;
    again.ec = ec;
  });
  runToEnd(io);
  EXPECT_EQ(again.calls, 1);
  EXPECT_FALSE(again.ec);
  EXPECT_EQ(again.c.body, menuReply(1, false));
}

TEST(AsioAdapter, UseFutureAndUseAwaitable) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  asio::io_context io;
  AsioEngine engine = make(io);
  Collect fc;
  std::future<FetchReport> future = engine.Fetch(
      uriOf(server, "/0/file/10"), {}, fc.parts(), asio::use_future);
  std::future<FetchReport> refused =
      engine.Fetch("gopher://127.0.0.1:1/0/x", {}, {}, asio::use_future);
  Collect ac;
  std::string awaited, thrown;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        FetchOptions options;
        auto report = co_await engine.Fetch(uriOf(server, "/1/menu/2"), options,
                                            ac.parts(), asio::use_awaitable);
        awaited = report.Outcome.EndedByDot ? "dot" : "no dot";
        // A failure throws, as Asio's own operations do; as_tuple keeps
        // the message.
        try {
          (void)co_await engine.Fetch("gopher://127.0.0.1:1/", options, {},
                                      asio::use_awaitable);
        } catch (const std::system_error& e) {
          thrown =
              e.code() == std::errc::connection_refused ? "refused" : e.what();
        }
        auto [ec, r] = co_await engine.Fetch(
            "gopher://127.0.0.1:1/", options, {},
            asio::experimental::as_tuple(asio::use_awaitable));
        if (ec && r.Failure) thrown += ", " + r.Failure->message();
      },
      asio::detached);
  runToEnd(io);
  FetchReport file = future.get();
  EXPECT_EQ(file.Outcome.Bytes, 10u);
  EXPECT_EQ(fc.body, fileReply(10));
  try {
    (void)refused.get();
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), ErrorKind::Refused);
  }
  EXPECT_EQ(awaited, "dot");
  EXPECT_EQ(ac.body, menuReply(2, false));
  EXPECT_EQ(thrown,
            "refused, dial tcp 127.0.0.1:1: connect: connection refused");
}

// A fetch of a silent server against a timer of 200 ms, with Asio's
// awaitable operators: the timer wins, and the fetch ends with it, its
// connection closed, well before anything else would end it.
TEST(AsioAdapter, FetchOrTimerEndsTheFetch) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  asio::io_context io;
  AsioEngine engine = make(io);
  std::size_t winner = 9;
  std::size_t activeAfter = 99;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        timer.expires_after(200ms);
        FetchOptions options;  // no time-out of its own
        auto result =
            co_await (engine.Fetch(uriOf(server, "/1/silent"), options, {},
                                   asio::use_awaitable) ||
                      timer.async_wait(asio::use_awaitable));
        winner = result.index();
        activeAfter = engine.engine().Active();
      },
      asio::detached);
  const auto start = std::chrono::steady_clock::now();
  runToEnd(io);
  EXPECT_EQ(winner, 1u) << "the timer won";
  EXPECT_EQ(activeAfter, 0u) << "the fetch was still in flight";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_GE(server.accepted(), 1u);
}

// A slot's emit of each type ends the fetch with operation_aborted, and a
// fetch that completes first clears the slot.
TEST(AsioAdapter, CancellationSlotOfEachType) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  asio::io_context io;
  AsioEngine engine = make(io);
  for (asio::cancellation_type type :
       {asio::cancellation_type::terminal, asio::cancellation_type::partial,
        asio::cancellation_type::total}) {
    asio::cancellation_signal signal;
    std::error_code got;
    std::optional<Error> failure;
    engine.Fetch(uriOf(server, "/1/silent"), {}, {},
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](std::error_code ec, FetchReport r) {
                       got = ec;
                       failure = r.Failure;
                     }));
    // Once the server holds it: then emitted from the loop.
    asio::steady_timer poll(io);
    std::function<void()> wait = [&] {
      if (server.silent() == 0) {
        poll.expires_after(5ms);
        poll.async_wait([&](std::error_code) { wait(); });
        return;
      }
      signal.emit(type);
    };
    asio::post(io, wait);
    io.restart();
    runToEnd(io);
    EXPECT_EQ(got, asio::error::operation_aborted);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), ErrorKind::Canceled);
    EXPECT_EQ(engine.engine().Active(), 0u);
  }
  asio::cancellation_signal signal;
  std::error_code got = asio::error::eof;
  engine.Fetch(
      uriOf(server, "/1/menu/1"), {}, {},
      asio::bind_cancellation_slot(
          signal.slot(), [&](std::error_code ec, FetchReport) { got = ec; }));
  io.restart();
  runToEnd(io);
  EXPECT_FALSE(got);
  EXPECT_FALSE(signal.slot().has_handler()) << "the slot was left set";
}

// The engine's own timer keeps run() going until it has run; a fetch left
// when the adapter goes completes with operation_aborted.
TEST(AsioAdapter, EngineTimersAndTheAdaptersEnd) {
  CrowdServer server;
  ASSERT_TRUE(server.ok()) << server.why();
  asio::io_context io;
  std::optional<AsioEngine> engine = make(io);
  bool ran = false;
  ASSERT_TRUE(engine->engine().After(50ms, [&](Engine&) { ran = true; }));
  runToEnd(io);
  EXPECT_TRUE(ran);
  std::error_code got;
  int calls = 0;
  io.restart();
  engine->Fetch(uriOf(server, "/1/silent"), {}, {},
                [&](std::error_code ec, FetchReport) {
                  got = ec;
                  ++calls;
                });
  asio::steady_timer later(io);
  std::function<void()> wait = [&] {
    if (server.silent() == 0) {
      later.expires_after(5ms);
      later.async_wait([&](std::error_code) { wait(); });
      return;
    }
    engine.reset();
  };
  asio::post(io, wait);
  runToEnd(io);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got, asio::error::operation_aborted);
}

}  // namespace
}  // namespace gopher
