#include "gopher/engine.h"

#include <errno.h>        // errno
#include <poll.h>         // POLLIN, POLLOUT
#include <sys/epoll.h>    // epoll_create1, epoll_ctl, epoll_wait
#include <sys/eventfd.h>  // eventfd, the wake-up
#include <unistd.h>       // close

#include <algorithm>      // std::min
#include <atomic>         // std::atomic, stops from other threads
#include <cctype>         // std::tolower, for the servers' names
#include <mutex>          // std::mutex, what Post queues
#include <new>            // std::bad_alloc
#include <random>         // std::minstd_rand, IntervalSpread's draws
#include <stop_token>     // std::stop_callback
#include <string>         // std::string
#include <unordered_map>  // the fetches by id
#include <vector>         // std::vector

#include "gopher/base/cancel.h"
#include "gopher/base/concat.h"
#include "gopher/base/messages.h"
#include "gopher/fetch/machine.h"
#include "gopher/net/context.h"
#include "gopher/net/tcp.h"
#include "gopher/text/items.h"
#include "gopher/text/menu_feed.h"

namespace gopher {

namespace {

using detail::Clock;

constexpr std::size_t kReadSize = 16384;
// Reads of one fetch in one turn, so that a fast server cannot keep the
// others waiting.
constexpr int kReadsPerTurn = 8;

Engine::Want wantOf(short events) {
  const bool r = (events & POLLIN) != 0, w = (events & POLLOUT) != 0;
  return r && w ? Engine::Want::ReadWrite
         : r    ? Engine::Want::Read
         : w    ? Engine::Want::Write
                : Engine::Want::None;
}

std::uint32_t epollEvents(short events) {
  return ((events & POLLIN) != 0 ? EPOLLIN : 0u) |
         ((events & POLLOUT) != 0 ? EPOLLOUT : 0u);
}

}  // namespace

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

struct Engine::State {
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

  std::unique_ptr<char[]> buffer{new char[kReadSize]};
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

struct Job final : detail::Driver, Timed {
  enum class Phase { starting, waiting, setup, reading, ended };

  Job(Engine::State& e, Engine::FetchId i, FetchHandlers h)
      : Timed(Kind::job), engine(e), id(i), handlers(std::move(h)) {}
  ~Job() {
    stop.reset();
    machine.reset();
    closeLink();
    engine.timer(this, std::nullopt);
  }

  void watch(int fd, short events) override { engine.watch(fd, this, events); }
  void closing(int fd) override { engine.watch(fd, this, 0, true); }
  void timer(std::optional<Clock::time_point> at) override {
    if (phase == Phase::setup) engine.timer(this, at);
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
  void startReading();
  // Reads and hands out what comes, until the socket has no more for now.
  void read();
  void readFile();
  void readMenu();
  void waitForBytes(detail::Io::Status want);
  void stopReading();
  void end(Result<FetchOutcome> outcome);
  // While the reply is read: the idle time-out (unless paused) and the
  // deadline, whichever comes first.
  std::optional<Clock::time_point> readingTimer() const {
    if (paused || !idleBy) return deadline;
    if (deadline && *deadline < *idleBy) return deadline;
    return idleBy;
  }
  void closeLink() {
    if (link.fd() >= 0 && watching != 0) engine.watch(link.fd(), this, 0, true);
    watching = 0;
    link = detail::Link();
  }
  // Runs a handler of the fetch's; false when the fetch has ended meanwhile
  // (or the engine with it).
  template <typename F>
  bool call(F&& f) {
    inHandler = true;
    f();
    inHandler = false;
    if (engine.orphaned) return false;
    if (cancelPending) {
      end(Error(ErrorKind::Canceled, detail::messages::operationCanceled));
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
  std::optional<detail::Plan> plan;
  std::optional<std::chrono::milliseconds> deadlineAfter;
  Server* server = nullptr;  // none for a fetch refused early
  bool admitted = false;     // counted in flight
  Job* next = nullptr;       // in its server's queue
  Job* prev = nullptr;
  std::unique_ptr<detail::Machine> machine;
  detail::Link link;
  short watching = 0;
  std::optional<std::chrono::milliseconds> idle;
  std::optional<Clock::time_point> deadline, idleBy;
  std::uint64_t bytes = 0;
  bool paused = false, resumed = false, inHandler = false,
       cancelPending = false;
  detail::MenuFeed feed;  // a menu's lines, a pause's leftovers among them
  std::stop_token token;
  std::optional<std::stop_callback<StopWake>> stop;
};

// --- The engine's state

Engine::State::~State() {
  // Every fetch ends without OnDone; their sockets close.
  jobs.clear();
  ended.clear();
  alarms.clear();
  servers.clear();
}

void Engine::State::watch(int fd, Job* job, short events, bool closing) {
  if (fd < 0) return;
  if (static_cast<std::size_t>(fd) >= slots.size()) {
    if (events == 0) return;
    slots.resize(static_cast<std::size_t>(fd) + 64);
  }
  Slot& slot = slots[static_cast<std::size_t>(fd)];
  if (events == 0) {
    if (slot.events == 0) return;
    slot = Slot();
  } else {
    if (slot.events == events && slot.job == job) return;
    if (slot.events == 0) slot.since = turn;
    slot.job = job;
  }
  const short before = slot.events;
  slot.events = events;
  if (watchFn) {
    watchFn(fd, wantOf(events));
    return;
  }
  if (closing) return;
  epoll_event ev{};
  ev.events = epollEvents(events);
  ev.data.fd = fd;
  const int op = events == 0   ? EPOLL_CTL_DEL
                 : before == 0 ? EPOLL_CTL_ADD
                               : EPOLL_CTL_MOD;
  (void)::epoll_ctl(epoll.get(), op, fd, &ev);
}

namespace {
bool before(const Timed* a, const Timed* b) {
  return a->key < b->key || (a->key == b->key && a->order < b->order);
}
}  // namespace

void Engine::State::place(std::size_t i) {
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!before(timers[i], timers[parent])) break;
    std::swap(timers[i], timers[parent]);
    timers[i]->at = i;
    timers[parent]->at = parent;
    i = parent;
  }
  for (;;) {
    const std::size_t l = 2 * i + 1, r = l + 1;
    std::size_t least = i;
    if (l < timers.size() && before(timers[l], timers[least])) least = l;
    if (r < timers.size() && before(timers[r], timers[least])) least = r;
    if (least == i) break;
    std::swap(timers[i], timers[least]);
    timers[i]->at = i;
    timers[least]->at = least;
    i = least;
  }
}

void Engine::State::unplace(Timed* entry) {
  const std::size_t i = entry->at;
  entry->at = Timed::kNoTimer;
  if (i + 1 != timers.size()) {
    timers[i] = timers.back();
    timers[i]->at = i;
    timers.pop_back();
    place(i);
  } else {
    timers.pop_back();
  }
}

void Engine::State::timer(Timed* entry, std::optional<Clock::time_point> at) {
  entry->want = at;
  if (!at) {
    if (entry->at != Timed::kNoTimer) unplace(entry);
    return;
  }
  // An entry that falls due no later than wanted stays: it finds out then.
  if (entry->at != Timed::kNoTimer) {
    if (entry->key <= *at) return;
    entry->key = *at;
    entry->order = ++timerOrder;
    return place(entry->at);
  }
  entry->key = *at;
  entry->order = ++timerOrder;
  entry->at = timers.size();
  timers.push_back(entry);  // within the room made for it
  place(entry->at);
}

void Engine::State::runTimers() {
  if (timers.empty()) return;
  const Clock::time_point now = Clock::now();
  while (!orphaned && !timers.empty() && timers.front()->key <= now) {
    Timed* entry = timers.front();
    if (entry->want && *entry->want > now) {
      entry->key = *entry->want;
      entry->order = ++timerOrder;
      place(0);
      continue;
    }
    unplace(entry);
    entry->want.reset();
    switch (entry->kind) {
      case Timed::Kind::job:
        static_cast<Job*>(entry)->due(now);
        break;
      case Timed::Kind::alarm:
        static_cast<Alarm*>(entry)->due(now);
        break;
      case Timed::Kind::server:
        static_cast<Server*>(entry)->due(now);
        break;
    }
  }
}

void Engine::State::reportTimer() {
  if (!timerFn || orphaned) return;
  std::optional<Clock::time_point> next;
  if (!timers.empty()) next = timers.front()->key;
  if (reportedAny && next == reported) return;
  reportedAny = true;
  reported = next;
  if (!next) return timerFn(std::nullopt);
  const auto in =
      std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
  timerFn(in.count() < 0 ? std::chrono::milliseconds(0) : in);
}

void Engine::State::forgetLoop() {
  if (watchFn)
    for (std::size_t fd = 0; fd < slots.size(); ++fd)
      if (slots[fd].events != 0) watchFn(static_cast<int>(fd), Want::None);
  if (timerFn && reportedAny && reported) timerFn(std::nullopt);
  watchFn = nullptr;
  timerFn = nullptr;
}

bool Engine::State::idle() const {
  if (!jobs.empty() || !alarms.empty()) return false;
  std::lock_guard<std::mutex> lock(mu);
  return posted.empty();
}

void Engine::State::cancel(Job& job) {
  if (job.phase == Job::Phase::ended) return;
  if (job.inHandler) {
    job.cancelPending = true;
    return;
  }
  job.end(Error(ErrorKind::Canceled, detail::messages::operationCanceled));
}

void Engine::State::onWake() {
  eventfd_t count;
  (void)::eventfd_read(wake.get(), &count);
  if (stopsPending.exchange(false, std::memory_order_acquire) &&
      stoppable > 0) {
    std::vector<Job*> stopped;
    try {
      for (auto& [id, job] : jobs)
        if (job->stop && job->token.stop_requested())
          stopped.push_back(job.get());
    } catch (const std::bad_alloc&) {
      stopsPending.store(true);  // the next turn tries again
    }
    for (Job* job : stopped) {
      if (orphaned) return;
      cancel(*job);
    }
  }
  std::vector<std::function<void(Engine&)>> tasks;
  {
    std::lock_guard<std::mutex> lock(mu);
    tasks.swap(posted);
  }
  for (auto& task : tasks) {
    if (orphaned) return;
    task(*self);
  }
}

std::size_t Engine::State::dispatch(int fd, bool readable, bool writable) {
  if (fd == wake.get()) {
    onWake();
    return 1;
  }
  if (fd < 0 || static_cast<std::size_t>(fd) >= slots.size()) return 0;
  Slot& slot = slots[static_cast<std::size_t>(fd)];
  if (slot.job == nullptr || slot.events == 0) return 0;
  slot.job->ready(fd, readable, writable);
  return 1;
}

Result<std::size_t> Engine::State::runOnce(
    std::optional<std::chrono::milliseconds> timeout) {
  int ms = timeout ? static_cast<int>(timeout->count()) : -1;
  if (!timers.empty()) {
    const auto in = std::chrono::ceil<std::chrono::milliseconds>(
        timers.front()->key - Clock::now());
    const int t = in.count() < 0 ? 0 : static_cast<int>(in.count());
    if (ms < 0 || t < ms) ms = t;
  }
  epoll_event events[256];
  const int n = ::epoll_wait(epoll.get(), events, 256, ms);
  if (n < 0 && errno != EINTR)
    return Error(detail::kindOf(errno, ErrorKind::IO),
                 detail::concat({"epoll_wait: ", detail::errnoReason(errno)}),
                 errno);
  // Descriptors added from here on were not in this wait: an event for the
  // same number belongs to a socket closed meanwhile.
  const std::uint64_t thisTurn = ++turn;
  std::size_t handled = 0;
  for (int i = 0; i < n && !orphaned; ++i) {
    const int fd = events[i].data.fd;
    if (fd >= 0 && static_cast<std::size_t>(fd) < slots.size() &&
        slots[static_cast<std::size_t>(fd)].since >= thisTurn)
      continue;
    const std::uint32_t e = events[i].events;
    handled += dispatch(fd, (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0,
                        (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0);
  }
  runTimers();
  if (!orphaned) reap();
  return handled;
}

// --- Admission

Server& Engine::State::serverFor(const std::string& key) {
  auto it = servers.find(key);
  if (it != servers.end()) return *it->second;
  auto made = std::make_unique<Server>(*this, key);
  Server& server = *made;
  ready.reserve(servers.size() + 1);
  servers.emplace(key, std::move(made));
  room();
  return server;
}

bool Engine::State::roomAt(const Server& server) const {
  return limits.PerServer == 0 || server.inFlight < limits.PerServer;
}

bool Engine::State::pacedAt(const Server& server, Clock::time_point now) const {
  return limits.ServerInterval.count() > 0 && server.lastStart &&
         now < paceEnd(server);
}

Clock::time_point Engine::State::paceEnd(const Server& server) const {
  return *server.lastStart + std::chrono::duration_cast<Clock::duration>(
                                 limits.ServerInterval * server.spread);
}

void Engine::State::enqueue(Job& job) {
  Server& server = *job.server;
  const bool roomInAll = limits.InFlight == 0 || inFlight < limits.InFlight;
  if (server.head == nullptr && roomInAll && roomAt(server) &&
      !pacedAt(server, Clock::now()))
    return start(job);
  job.phase = Job::Phase::waiting;
  ++waiting;
  job.prev = server.tail;
  if (server.tail != nullptr)
    server.tail->next = &job;
  else
    server.head = &job;
  server.tail = &job;
  reconsider(server);
}

// Admitted: in flight from here, and started at the next turn, so that no
// handler runs inside the call that made room.
void Engine::State::start(Job& job) {
  job.admitted = true;
  job.phase = Job::Phase::starting;
  ++inFlight;
  ++job.server->inFlight;
  const Clock::time_point now = Clock::now();
  job.server->lastStart = now;
  if (limits.IntervalSpread > 0) {
    const double s = std::min(limits.IntervalSpread, 1.0);
    job.server->spread =
        std::uniform_real_distribution<double>(1 - s, 1 + s)(random);
  } else {
    job.server->spread = 1;
  }
  timer(&job, now);
}

void Engine::State::unwait(Job& job) {
  Server& server = *job.server;
  (job.prev != nullptr ? job.prev->next : server.head) = job.next;
  (job.next != nullptr ? job.next->prev : server.tail) = job.prev;
  job.next = job.prev = nullptr;
  --waiting;
}

void Engine::State::release(Job& job) {
  Server& server = *job.server;
  if (job.admitted) {
    job.admitted = false;
    --inFlight;
    --server.inFlight;
  }
  reconsider(server);
  admit();
}

void Engine::State::readyPlace(std::size_t i) {
  auto less = [](const Server* a, const Server* b) {
    return a->head->id < b->head->id;
  };
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!less(ready[i], ready[parent])) break;
    std::swap(ready[i], ready[parent]);
    ready[i]->readyAt = i;
    ready[parent]->readyAt = parent;
    i = parent;
  }
  for (;;) {
    const std::size_t l = 2 * i + 1, r = l + 1;
    std::size_t least = i;
    if (l < ready.size() && less(ready[l], ready[least])) least = l;
    if (r < ready.size() && less(ready[r], ready[least])) least = r;
    if (least == i) break;
    std::swap(ready[i], ready[least]);
    ready[i]->readyAt = i;
    ready[least]->readyAt = least;
    i = least;
  }
}

void Engine::State::readyRemove(Server& server) {
  const std::size_t i = server.readyAt;
  server.readyAt = Server::kNotReady;
  if (i + 1 != ready.size()) {
    ready[i] = ready.back();
    ready[i]->readyAt = i;
    ready.pop_back();
    readyPlace(i);
  } else {
    ready.pop_back();
  }
}

// Puts the server where its state says: among the ready, behind its pace,
// or, with nothing left to do, gone once its pace no longer binds.
void Engine::State::reconsider(Server& server) {
  const Clock::time_point now = Clock::now();
  const bool wanted = server.head != nullptr && roomAt(server);
  const bool paced = pacedAt(server, now);
  if (wanted && !paced) {
    timer(&server, std::nullopt);
    if (server.readyAt == Server::kNotReady) {
      server.readyAt = ready.size();
      ready.push_back(&server);  // within the room serverFor made
    }
    return readyPlace(server.readyAt);  // its first fetch may have changed
  }
  if (server.readyAt != Server::kNotReady) readyRemove(server);
  if (paced && (wanted || (server.head == nullptr && server.inFlight == 0)))
    return timer(&server, paceEnd(server));
  timer(&server, std::nullopt);
  if (server.head == nullptr && server.inFlight == 0)
    servers.erase(servers.find(server.key));
}

void Engine::State::admit() {
  if (orphaned) return;
  while (!ready.empty() &&
         (limits.InFlight == 0 || inFlight < limits.InFlight)) {
    Server& server = *ready.front();
    Job& job = *server.head;
    unwait(job);
    start(job);
    reconsider(server);
  }
}

void Server::due(Clock::time_point) {
  Engine::State& state = engine;
  state.reconsider(*this);  // may free this
  state.admit();
}

// --- Timers

Alarm::~Alarm() { engine.timer(this, std::nullopt); }

void Alarm::due(Clock::time_point) {
  auto it = engine.alarms.find(id);
  std::unique_ptr<Alarm> self = std::move(it->second);
  engine.alarms.erase(it);
  task(*engine.self);
}

// --- One fetch

void Job::due(Clock::time_point now) {
  try {
    switch (phase) {
      case Phase::starting:
        if (early) return end(std::move(*early));
        if (deadlineAfter) plan->deadline = now + *deadlineAfter;
        deadline = plan->deadline;
        machine = std::make_unique<detail::Machine>(*this, std::move(*plan));
        plan.reset();
        phase = Phase::setup;
        machine->start();
        return afterMachine();
      case Phase::waiting:
        return;
      case Phase::setup:
        machine->due(now);
        return afterMachine();
      case Phase::reading:
        if (resumed) {
          resumed = false;
          if (!paused) read();
          return;
        }
        if (deadline && now >= *deadline)
          return end(link.timedOut("read", true));
        if (!paused && idleBy && now >= *idleBy)
          return end(link.timedOut("read", false));
        engine.timer(this, readingTimer());
        return;
      case Phase::ended:
        return;
    }
  } catch (const std::bad_alloc&) {
    end(detail::outOfMemory(detail::messages::outOfMemoryFetching));
  }
}

void Job::ready(int fd, bool readable, bool writable) {
  try {
    if (phase == Phase::setup) {
      machine->ready(fd, readable, writable);
      return afterMachine();
    }
    if (phase == Phase::reading && fd == link.fd() && !paused) read();
  } catch (const std::bad_alloc&) {
    end(detail::outOfMemory(detail::messages::outOfMemoryFetching));
  }
}

void Job::afterMachine() {
  if (!machine->finished()) return;
  if (machine->error() != nullptr) return end(machine->takeError());
  link = machine->takeLink();
  watching = machine->watching();
  machine.reset();
  phase = Phase::reading;
  startReading();
}

void Job::startReading() {
  // The server answers after the request: wait for it rather than try.
  if (paused) {
    if (watching != 0) engine.watch(link.fd(), this, 0);
    watching = 0;
    engine.timer(this, deadline);
    return;
  }
  waitForBytes(detail::Io::wantRead);
}

void Job::waitForBytes(detail::Io::Status want) {
  if (want == detail::Io::wantRead && link.buffered()) {
    // The socket may never say so: go on at the next turn.
    resumed = true;
    engine.timer(this, Clock::now());
    return;
  }
  const short events = want == detail::Io::wantWrite ? POLLOUT : POLLIN;
  if (watching != events) {
    engine.watch(link.fd(), this, events);
    watching = events;
  }
  idleBy.reset();
  if (idle) idleBy = Clock::now() + *idle;
  engine.timer(this, readingTimer());
}

void Job::read() {
  if (menu)
    readMenu();
  else
    readFile();
}

void Job::stopReading() {
  if (watching != 0) engine.watch(link.fd(), this, 0);
  watching = 0;
  engine.timer(this, deadline);
}

void Job::readFile() {
  Error failure(ErrorKind::IO, std::string());
  for (int i = 0; i < kReadsPerTurn; ++i) {
    const detail::Io io = link.read(engine.buffer.get(), kReadSize, failure);
    switch (io.status) {
      case detail::Io::done:
        bytes += io.n;
        if (handlers.OnData && !call([&] {
              handlers.OnData(std::string_view(engine.buffer.get(), io.n));
            }))
          return;
        if (paused) return stopReading();
        break;
      case detail::Io::closed:
        return end(FetchOutcome{false, bytes});
      case detail::Io::failed:
        return end(std::move(failure));
      case detail::Io::wantRead:
      case detail::Io::wantWrite:
        return waitForBytes(io.status);
    }
  }
  // More may wait: the loop comes back, as the socket stays readable.
  waitForBytes(detail::Io::wantRead);
}

void Job::readMenu() {
  Error failure(ErrorKind::IO, std::string());
  for (int reads = 0;;) {
    // What has come so far, item by item; a pause keeps the rest here.
    for (bool more = true; more;) {
      if (paused) return stopReading();
      switch (feed.next()) {
        case detail::MenuFeed::Got::item:
          if (handlers.OnItem && !call([&] { handlers.OnItem(feed.item()); }))
            return;
          break;
        case detail::MenuFeed::Got::end:
          return end(FetchOutcome{feed.endedByDot(), bytes});
        case detail::MenuFeed::Got::failed:
          return end(feed.error());
        case detail::MenuFeed::Got::more:
          more = false;
          break;
      }
    }
    if (reads++ == kReadsPerTurn) return waitForBytes(detail::Io::wantRead);
    auto room = feed.space();
    if (!room) return end(std::move(room).error());
    const detail::Io io = link.read(room->data(), room->size(), failure);
    switch (io.status) {
      case detail::Io::done:
        bytes += io.n;
        feed.commit(io.n);
        break;
      case detail::Io::closed:
        feed.finish();
        break;
      case detail::Io::failed:
        return end(std::move(failure));
      case detail::Io::wantRead:
      case detail::Io::wantWrite:
        return waitForBytes(io.status);
    }
  }
}

void Job::end(Result<FetchOutcome> outcome) {
  if (phase == Phase::ended) return;
  if (phase == Phase::waiting) engine.unwait(*this);
  phase = Phase::ended;
  stop.reset();
  if (token.stop_possible()) --engine.stoppable;
  machine.reset();
  closeLink();
  engine.timer(this, std::nullopt);
  auto it = engine.jobs.find(id);
  std::unique_ptr<Job> self = std::move(it->second);
  engine.jobs.erase(it);
  // Freed after the turn: this call is still on its stack. Fetch made
  // room for it.
  engine.ended.push_back(std::move(self));
  if (server != nullptr) engine.release(*this);
  if (engine.orphaned) return;
  inHandler = true;
  if (handlers.OnDone) handlers.OnDone(std::move(outcome));
  inHandler = false;
}

// --- The interface

// State::self is set by each call that dispatches rather than here: an
// engine moves (out of Create's Result, for one), and g++ rightly warns of
// a pointer to the temporary kept past its life.
Engine::Engine(std::unique_ptr<State> state) noexcept
    : state_(std::move(state)) {}
Engine::Engine(Engine&& o) noexcept = default;
Engine& Engine::operator=(Engine&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}
Engine::~Engine() { release(); }

void Engine::release() noexcept {
  if (!state_) return;
  State* s = state_.release();
  s->forgetLoop();
  // Inside a handler the state stays until the call that ran it returns.
  if (s->depth > 0)
    s->orphaned = true;
  else
    delete s;
}

Result<Engine> Engine::Create() try {
  auto state = std::make_unique<State>();
  state->epoll = detail::Socket(::epoll_create1(EPOLL_CLOEXEC));
  if (state->epoll.get() < 0)
    return Error(detail::kindOf(errno, ErrorKind::Limit),
                 detail::concat({"epoll: ", detail::errnoReason(errno)}),
                 errno);
  state->wake = detail::Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state->wake.get() < 0)
    return Error(detail::kindOf(errno, ErrorKind::Limit),
                 detail::concat({"eventfd: ", detail::errnoReason(errno)}),
                 errno);
  state->watch(state->wake.get(), nullptr, POLLIN);
  return Engine(std::move(state));
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryStartingAFetch);
}

namespace {
// Host names compare in any case; the port tells servers of one host apart.
std::string serverKey(const Item& item) {
  std::string key = item.Host;
  for (char& c : key)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  key += ':';
  key += std::to_string(item.Port);
  return key;
}
}  // namespace

Result<Engine::FetchId> Engine::Fetch(const Item& item,
                                      const FetchOptions& options,
                                      FetchHandlers handlers) {
  return state_->fetch(item, options, std::move(handlers), std::nullopt);
}

Result<Engine::FetchId> Engine::State::fetch(const Item& item,
                                             const FetchOptions& options,
                                             FetchHandlers handlers,
                                             std::optional<Error> refused) try {
  State& s = *this;
  const FetchId id = s.nextId++;
  auto job = std::make_unique<Job>(s, id, std::move(handlers));
  job->menu = detail::isDirectoryLike(item);
  job->feed = detail::MenuFeed(options.OnRefused);
  job->idle = options.IdleTimeout;
  auto plan = refused ? Result<detail::Plan>(std::move(*refused))
                      : detail::planFor(item, options);
  if (!plan) {
    job->early = std::move(plan).error();
  } else {
    plan->shared = s.context;
    job->plan = std::move(*plan);
    job->deadlineAfter = options.Deadline;
    job->server = &s.serverFor(serverKey(item));
  }
  Job& j = *job;
  // Room for every fetch to end in one turn, so that ending one never
  // needs memory.
  s.ended.reserve(s.jobs.size() + s.ended.size() + 1);
  s.jobs.emplace(id, std::move(job));
  s.room();
  if (!j.early && options.Stop.stop_possible()) {
    j.token = options.Stop;
    ++s.stoppable;
    j.stop.emplace(j.token, StopWake{&s});
  }
  // Started at the next turn, so that no handler runs inside this call.
  if (j.early)
    s.timer(&j, Clock::now());
  else
    s.enqueue(j);
  s.reportTimer();
  return id;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryStartingAFetch);
}

Result<Engine::FetchId> Engine::Fetch(std::string_view uri,
                                      const FetchOptions& options,
                                      FetchHandlers handlers) try {
  auto request = ParseURI(uri);
  if (!request)  // refused like any other fetch: through OnDone, next turn
    return state_->fetch(Item{}, FetchOptions{}, std::move(handlers),
                         std::move(request).error());
  FetchOptions settings = options;
  settings.TLS = request->TLS;
  return Fetch(request->Target, settings, std::move(handlers));
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryStartingAFetch);
}

void Engine::SetLimits(const Limits& limits) noexcept {
  State& s = *state_;
  s.limits = limits;
  // reconsider may let an idle server go: step past it first.
  for (auto it = s.servers.begin(); it != s.servers.end();)
    s.reconsider(*(it++)->second);
  s.admit();
  s.reportTimer();
}

std::size_t Engine::Waiting() const noexcept {
  return state_ ? state_->waiting : 0;
}

void Engine::Pause(FetchId id) noexcept {
  auto it = state_->jobs.find(id);
  if (it == state_->jobs.end()) return;
  Job& job = *it->second;
  if (job.paused) return;
  job.paused = true;
  job.resumed = false;
  if (job.phase == Job::Phase::reading && !job.inHandler) {
    if (job.watching != 0) state_->watch(job.link.fd(), &job, 0);
    job.watching = 0;
    state_->timer(&job, job.deadline);
    state_->reportTimer();
  }
}

void Engine::Resume(FetchId id) noexcept {
  auto it = state_->jobs.find(id);
  if (it == state_->jobs.end()) return;
  Job& job = *it->second;
  if (!job.paused) return;
  job.paused = false;
  if (job.phase != Job::Phase::reading) return;
  // Goes on at the next turn, with what the pause left first.
  job.resumed = true;
  state_->timer(&job, Clock::now());
  state_->reportTimer();
}

void Engine::Cancel(FetchId id) noexcept {
  State& s = *state_;
  auto it = s.jobs.find(id);
  if (it == s.jobs.end()) return;
  Turn turn(s);
  s.self = this;
  s.cancel(*it->second);
  s.reportTimer();
}

std::size_t Engine::Active() const noexcept {
  return state_ ? state_->jobs.size() : 0;
}

Result<Engine::TimerId> Engine::After(std::chrono::milliseconds delay,
                                      std::function<void(Engine&)> task) try {
  State& s = *state_;
  const TimerId id = s.nextId++;
  auto alarm = std::make_unique<Alarm>(s, id, std::move(task));
  Alarm& a = *alarm;
  s.alarms.emplace(id, std::move(alarm));
  s.room();
  s.timer(&a, Clock::now() + std::max(delay, std::chrono::milliseconds(0)));
  s.reportTimer();
  return id;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryPostingATask);
}

bool Engine::CancelTimer(TimerId id) noexcept {
  State& s = *state_;
  auto it = s.alarms.find(id);
  if (it == s.alarms.end()) return false;
  s.alarms.erase(it);
  s.reportTimer();
  return true;
}

Result<void> Engine::Run() {
  State& s = *state_;
  Turn turn(s);
  s.self = this;
  for (;;) {
    if (s.orphaned || s.idle()) return {};
    auto once = s.runOnce(std::nullopt);
    if (!once) return std::move(once).error();
  }
}

Result<std::size_t> Engine::RunOnce(
    std::optional<std::chrono::milliseconds> timeout) {
  State& s = *state_;
  Turn turn(s);
  s.self = this;
  return s.runOnce(timeout);
}

void Engine::WatchSockets(std::function<void(int fd, Want want)> watch) {
  State& s = *state_;
  const bool wasForeign = static_cast<bool>(s.watchFn);
  s.watchFn = std::move(watch);
  // What was watched so far goes to the caller's loop, or back to epoll.
  for (std::size_t fd = 0; fd < s.slots.size(); ++fd) {
    if (s.slots[fd].events == 0) continue;
    const int d = static_cast<int>(fd);
    if (s.watchFn) {
      if (!wasForeign)
        (void)::epoll_ctl(s.epoll.get(), EPOLL_CTL_DEL, d, nullptr);
      s.watchFn(d, wantOf(s.slots[fd].events));
    } else if (wasForeign) {
      epoll_event ev{};
      ev.events = epollEvents(s.slots[fd].events);
      ev.data.fd = d;
      (void)::epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, d, &ev);
    }
  }
}

void Engine::WatchTimer(
    std::function<void(std::optional<std::chrono::milliseconds> in)> timer) {
  state_->timerFn = std::move(timer);
  state_->reportedAny = false;
  state_->reportTimer();
}

int Engine::WakeDescriptor() const noexcept { return state_->wake.get(); }

bool Engine::Idle() const noexcept { return !state_ || state_->idle(); }

void Engine::SocketReady(int fd, bool readable, bool writable) {
  State& s = *state_;
  Turn turn(s);
  s.self = this;
  s.dispatch(fd, readable, writable);
  if (s.orphaned) return;
  s.reap();
  s.reportTimer();
}

void Engine::TimerDue() {
  State& s = *state_;
  Turn turn(s);
  s.self = this;
  s.reportedAny = false;  // the caller's timer has fired: set it again
  s.runTimers();
  if (s.orphaned) return;
  s.reap();
  s.reportTimer();
}

Result<void> Engine::Post(std::function<void(Engine&)> task) try {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.posted.push_back(std::move(task));
  }
  s.wakeUp();
  return {};
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryPostingATask);
}

}  // namespace gopher
