// The engine's insides, shared by the files of its jobs: the state behind
// an Engine (its descriptors, its heap of timers, its wake-up, its fetches
// and their admission), and the entries that its timers hold.
#pragma once

#include <sys/eventfd.h>  // eventfd_write, the wake-up

#include <atomic>         // std::atomic, stops from other threads
#include <chrono>         // std::chrono::milliseconds
#include <cstddef>        // std::size_t
#include <cstdint>        // std::uint64_t, std::uint8_t
#include <functional>     // std::function
#include <memory>         // std::unique_ptr, std::shared_ptr
#include <mutex>          // std::mutex, what Post queues
#include <optional>       // std::optional
#include <random>         // std::minstd_rand, IntervalSpread's draws
#include <string>         // std::string
#include <unordered_map>  // the fetches, timers and servers by key
#include <vector>         // std::vector

#include "gopher/engine.h"
#include "gopher/net/context.h"
#include "gopher/net/socket.h"

namespace gopher::detail {

// The size of the engine's one read buffer, which every file fetch reads
// into in turn.
inline constexpr std::size_t kReadSize = 16384;

struct Job;
struct Server;

// An entry of the engine's heap of timers: a fetch's, a timer task's, or a
// server's pacing. `at` is its place in the heap (or none), keyed by `key`,
// which may fall before `want`, the time wanted: it moves later only when
// it fires. Entries of one key keep the order they were set in. Not
// polymorphic: the sanitizer's check of a dynamic type needs descriptors,
// which a fetch that meets the descriptor limit lacks.
struct Timed {
  enum class Kind : std::uint8_t { job, alarm, server };
  static constexpr std::size_t kNoTimer = static_cast<std::size_t>(-1);
  explicit Timed(Kind k) : kind(k) {}
  Kind kind;
  std::size_t at = kNoTimer;
  Clock::time_point key{};
  std::uint64_t order = 0;
  std::optional<Clock::time_point> want;

 protected:
  ~Timed() = default;
};

// A task of After's.
struct Alarm final : Timed {
  Alarm(Engine::State& e, Engine::TimerId i, std::function<void(Engine&)> t)
      : Timed(Kind::alarm), engine(e), id(i), task(std::move(t)) {}
  ~Alarm();
  void due(Clock::time_point now);
  Engine::State& engine;
  Engine::TimerId id;
  std::function<void(Engine&)> task;
};

}  // namespace gopher::detail

namespace gopher {

struct Engine::State {
  using Clock = detail::Clock;
  using Job = detail::Job;
  using Server = detail::Server;
  using Timed = detail::Timed;
  using Alarm = detail::Alarm;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  Engine* self = nullptr;  // for the tasks of Post and After
  detail::Socket epoll, wake;
  std::unordered_map<FetchId, std::unique_ptr<Job>> jobs;
  std::vector<std::unique_ptr<Job>> ended;  // freed after the turn
  FetchId nextId = 1;                       // of fetches and timers alike
  std::size_t stoppable = 0;  // fetches with a token that can stop

  // What each descriptor is watched for, and by whom.
  struct Slot {
    Job* job = nullptr;
    short events = 0;
    std::uint64_t since = 0;  // the turn it was last added in
  };
  std::vector<Slot> slots;
  std::uint64_t turn = 1;

  // A heap of what has a timer, earliest first; room for every entry is
  // made as it is made, so that setting a timer never allocates.
  std::vector<Timed*> timers;
  std::uint64_t timerOrder = 0;
  std::optional<Clock::time_point> reported;  // to the foreign timer
  bool reportedAny = false;
  std::unordered_map<TimerId, std::unique_ptr<Alarm>> alarms;

  // Admission: the caps, the fetches in flight under them, and each
  // server's count and queue. `ready` is a heap of the servers whose first
  // waiting fetch could start but for the cap in all, the earliest fetch
  // first; it has room for every server.
  Limits limits;
  // IntervalSpread's draws; seeded from the clock, which cannot fail.
  std::minstd_rand random{
      static_cast<std::uint32_t>(Clock::now().time_since_epoch().count())};
  std::size_t inFlight = 0, waiting = 0;
  std::unordered_map<std::string, std::unique_ptr<Server>> servers;
  std::vector<Server*> ready;

  std::function<void(int, Want)> watchFn;
  std::function<void(std::optional<std::chrono::milliseconds>)> timerFn;

  // Calls of the engine's that run handlers, and whether the engine was
  // destroyed inside one of them: then this outlives it until the
  // outermost call returns, and runs nothing more of the caller's.
  int depth = 0;
  bool orphaned = false;

  // From other threads.
  mutable std::mutex mu;
  std::vector<std::function<void(Engine&)>> posted;
  std::atomic<bool> stopsPending{false};

  std::unique_ptr<char[]> buffer{new char[detail::kReadSize]};
  // What the engine's fetches share: its resolver, its TLS sessions.
  std::shared_ptr<detail::Shared> context = detail::Shared::make();

  // What fd is watched for (0: nothing); `closing` when it is about to be
  // closed, which takes it out of the epoll set by itself.
  void watch(int fd, Job* job, short events, bool closing = false);
  void timer(Timed* entry, std::optional<Clock::time_point> at);
  void place(std::size_t i);  // restores the heap around timers[i]
  void unplace(Timed* entry);
  void room() { timers.reserve(jobs.size() + alarms.size() + servers.size()); }
  void wakeUp() noexcept { (void)::eventfd_write(wake.get(), 1); }
  void onWake();
  // Queues a task of Post's for the engine's thread, and wakes it.
  void post(std::function<void(Engine&)> task);
  void runTimers();
  void reap() { ended.clear(); }
  void reportTimer();
  std::size_t dispatch(int fd, bool readable, bool writable);
  void cancel(Job& job);
  Result<std::size_t> runOnce(std::optional<std::chrono::milliseconds> timeout);
  // A fetch, or one refused before any I/O with `refused`.
  Result<FetchId> fetch(const Item& item, const FetchOptions& options,
                        FetchHandlers handlers, std::optional<Error> refused);
  bool idle() const;
  // Tells a foreign loop to forget everything, and stops calling it.
  void forgetLoop();
  // Hands what is watched to the foreign loop just set, or back to epoll
  // (`wasForeign`: a foreign loop had it).
  void handOver(bool wasForeign);

  // Admission.
  Server& serverFor(const std::string& key);
  bool roomAt(const Server& server) const;
  bool pacedAt(const Server& server, Clock::time_point now) const;
  Clock::time_point paceEnd(const Server& server) const;
  void enqueue(Job& job);
  void start(Job& job);
  void unwait(Job& job);
  void release(Job& job);
  void reconsider(Server& server);
  void admit();
  void readyPlace(std::size_t i);
  void readyRemove(Server& server);
};

}  // namespace gopher

namespace gopher::detail {

// A server's share of the fetches: how many are in flight, when the last
// one started, and those waiting, first come first, through Job::next.
struct Server final : Timed {
  static constexpr std::size_t kNotReady = static_cast<std::size_t>(-1);
  Server(Engine::State& e, std::string k)
      : Timed(Kind::server), engine(e), key(std::move(k)) {}
  ~Server() { engine.timer(this, std::nullopt); }
  // The pace has let the first waiting fetch by, or an idle server's pace
  // is over and it may go.
  void due(Clock::time_point now);
  Engine::State& engine;
  std::string key;
  std::size_t inFlight = 0;
  std::optional<Clock::time_point> lastStart;
  double spread = 1;  // the interval after lastStart, in ServerIntervals
  Job *head = nullptr, *tail = nullptr;
  std::size_t readyAt = kNotReady;
};

// Runs a call of the engine's that may run handlers: if one of them
// destroys the engine, the state goes with the outermost such call.
struct Turn {
  explicit Turn(Engine::State& s) : state(s) { ++state.depth; }
  ~Turn() {
    if (--state.depth == 0 && state.orphaned) delete &state;
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  Engine::State& state;
};

struct StopWake {
  Engine::State* engine;
  void operator()() const noexcept {
    engine->stopsPending.store(true, std::memory_order_release);
    engine->wakeUp();
  }
};

}  // namespace gopher::detail
