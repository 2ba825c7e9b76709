// One fetch of the engine's: its place in the admission queue, its machine
// from the start to the end, and the reader that hands out the reply.
#pragma once

#include <chrono>      // std::chrono::milliseconds
#include <cstdint>     // std::uint64_t
#include <functional>  // std::function
#include <memory>      // std::unique_ptr
#include <optional>    // std::optional
#include <stop_token>  // std::stop_token, std::stop_callback

#include "gopher/base/messages.h"
#include "gopher/engine/state.h"
#include "gopher/fetch/machine.h"
#include "gopher/text/menu_feed.h"

namespace gopher::detail {

struct Job final : Driver, Timed {
  enum class Phase { starting, waiting, setup, reading, ended };

  Job(Engine::State& e, Engine::FetchId i, FetchHandlers h)
      : Timed(Kind::job), engine(e), id(i), handlers(std::move(h)) {}
  ~Job() {
    stop.reset();
    machine.reset();
    engine.timer(this, std::nullopt);
  }

  void watch(int fd, short events) override { engine.watch(fd, this, events); }
  void closing(int fd) override { engine.watch(fd, this, 0, true); }
  void timer(std::optional<Clock::time_point> at) override {
    if (phase == Phase::setup || phase == Phase::reading)
      engine.timer(this, at);
  }
  // The engine's context is driven on its thread alone.
  std::function<void()> waker() override {
    return [this] {
      if (phase == Phase::setup) engine.timer(this, Clock::now());
    };
  }

  void due(Clock::time_point now);
  void ready(int fd, bool readable, bool writable);
  void afterMachine();
  // The machine has something for the reply's reader, or waits still.
  void afterWait();
  // Reads and hands out what comes, until the socket has no more for now.
  void read();
  void readFile();
  void readMenu();
  void end(Result<FetchOutcome> outcome);
  // Runs a handler of the fetch's; false when the fetch has ended meanwhile
  // (or the engine with it).
  template <typename F>
  bool call(F&& f) {
    inHandler = true;
    f();
    inHandler = false;
    if (engine.orphaned) return false;
    if (cancelPending) {
      end(Error(ErrorKind::Canceled, messages::operationCanceled));
      return false;
    }
    return phase != Phase::ended;
  }

  Engine::State& engine;
  Engine::FetchId id;
  FetchHandlers handlers;
  bool menu = false;
  Phase phase = Phase::starting;
  std::optional<Error> early;  // refused before any I/O
  // Until it starts: the plan, and its deadline from the start.
  std::optional<Plan> plan;
  std::optional<std::chrono::milliseconds> deadlineAfter;
  Server* server = nullptr;  // none for a fetch refused early
  bool admitted = false;     // counted in flight
  Job* next = nullptr;       // in its server's queue
  Job* prev = nullptr;
  std::unique_ptr<Machine> machine;  // from the start to the end
  std::uint64_t bytes = 0;
  bool paused = false, inHandler = false, cancelPending = false;
  MenuFeed feed;  // a menu's lines, a pause's leftovers among them
  std::stop_token token;
  std::optional<std::stop_callback<StopWake>> stop;
};

}  // namespace gopher::detail
