#include "gopher/engine.h"

#include <errno.h>        // errno
#include <poll.h>         // POLLIN, POLLOUT
#include <sys/epoll.h>    // epoll_create1, epoll_ctl, epoll_wait
#include <sys/eventfd.h>  // eventfd, the wake-up
#include <unistd.h>       // close

#include <atomic>         // std::atomic, stops from other threads
#include <mutex>          // std::mutex, what Post queues
#include <new>            // std::bad_alloc
#include <stop_token>     // std::stop_callback
#include <string>         // std::string
#include <unordered_map>  // the fetches by id
#include <vector>         // std::vector

#include "gopher/detail/cancel.h"
#include "gopher/detail/concat.h"
#include "gopher/detail/context.h"
#include "gopher/detail/machine.h"
#include "gopher/detail/messages.h"
#include "gopher/detail/tcp.h"
#include "gopher/internal.h"
#include "gopher/menu_feed.h"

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

struct Engine::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  Engine* self = nullptr;  // for the tasks of Post
  detail::Socket epoll, wake;
  std::unordered_map<FetchId, std::unique_ptr<Job>> jobs;
  std::vector<std::unique_ptr<Job>> ended;  // freed after the turn
  FetchId nextId = 1;
  std::size_t stoppable = 0;  // fetches with a token that can stop

  // What each descriptor is watched for, and by whom.
  struct Slot {
    Job* job = nullptr;
    short events = 0;
    std::uint64_t since = 0;  // the turn it was last added in
  };
  std::vector<Slot> slots;
  std::uint64_t turn = 1;

  // A heap of the jobs with a timer, earliest first; room for every job is
  // made as it starts, so that setting a timer never allocates.
  std::vector<Job*> timers;
  std::optional<Clock::time_point> reported;  // to the foreign timer
  bool reportedAny = false;

  std::function<void(int, Want)> watchFn;
  std::function<void(std::optional<std::chrono::milliseconds>)> timerFn;

  // From other threads.
  std::mutex mu;
  std::vector<std::function<void(Engine&)>> posted;
  std::atomic<bool> stopsPending{false};

  std::unique_ptr<char[]> buffer{new char[kReadSize]};
  // What the engine's fetches share: its resolver, its TLS sessions.
  std::shared_ptr<detail::Shared> context = detail::Shared::make();

  // What fd is watched for (0: nothing); `closing` when it is about to be
  // closed, which takes it out of the epoll set by itself.
  void watch(int fd, Job* job, short events, bool closing = false);
  void timer(Job* job, std::optional<Clock::time_point> at);
  void place(std::size_t i);  // restores the heap around timers[i]
  void unplace(Job* job);
  void wakeUp() noexcept { (void)::eventfd_write(wake.get(), 1); }
  void onWake();
  void runTimers();
  void reap() { ended.clear(); }
  void reportTimer();
  std::size_t dispatch(int fd, bool readable, bool writable);
  void cancel(Job& job);
};

struct StopWake {
  Engine::State* engine;
  void operator()() const noexcept {
    engine->stopsPending.store(true, std::memory_order_release);
    engine->wakeUp();
  }
};

struct Job final : detail::Driver {
  enum class Phase { starting, setup, reading, ended };

  Job(Engine::State& e, Engine::FetchId i, FetchHandlers h)
      : engine(e), id(i), handlers(std::move(h)) {}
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
  // Runs a handler of the fetch's; false when the fetch has ended meanwhile.
  template <typename F>
  bool call(F&& f) {
    inHandler = true;
    f();
    inHandler = false;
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

  // The timer: `at` is the job's place in the engine's heap of timers (or
  // none), keyed by `key`, which may fall before `want`, the time wanted:
  // it moves later only when it fires.
  static constexpr std::size_t kNoTimer = static_cast<std::size_t>(-1);
  std::size_t at = kNoTimer;
  Clock::time_point key{};
  std::optional<Clock::time_point> want;
};

// --- The engine's state

Engine::State::~State() {
  // Every fetch ends without OnDone; their sockets close.
  jobs.clear();
  ended.clear();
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

void Engine::State::place(std::size_t i) {
  // Up while earlier than the parent, else down while later than a child.
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!(timers[i]->key < timers[parent]->key)) break;
    std::swap(timers[i], timers[parent]);
    timers[i]->at = i;
    timers[parent]->at = parent;
    i = parent;
  }
  for (;;) {
    const std::size_t l = 2 * i + 1, r = l + 1;
    std::size_t least = i;
    if (l < timers.size() && timers[l]->key < timers[least]->key) least = l;
    if (r < timers.size() && timers[r]->key < timers[least]->key) least = r;
    if (least == i) break;
    std::swap(timers[i], timers[least]);
    timers[i]->at = i;
    timers[least]->at = least;
    i = least;
  }
}

void Engine::State::unplace(Job* job) {
  const std::size_t i = job->at;
  job->at = Job::kNoTimer;
  if (i + 1 != timers.size()) {
    timers[i] = timers.back();
    timers[i]->at = i;
    timers.pop_back();
    place(i);
  } else {
    timers.pop_back();
  }
}

void Engine::State::timer(Job* job, std::optional<Clock::time_point> at) {
  job->want = at;
  if (!at) {
    if (job->at != Job::kNoTimer) unplace(job);
    return;
  }
  // An entry that falls due no later than wanted stays: it finds out then.
  if (job->at != Job::kNoTimer) {
    if (job->key <= *at) return;
    job->key = *at;
    return place(job->at);
  }
  job->key = *at;
  job->at = timers.size();
  timers.push_back(job);  // within the room Fetch made
  place(job->at);
}

void Engine::State::runTimers() {
  if (timers.empty()) return;
  const Clock::time_point now = Clock::now();
  while (!timers.empty() && timers.front()->key <= now) {
    Job* job = timers.front();
    if (job->want && *job->want > now) {
      job->key = *job->want;
      place(0);
      continue;
    }
    unplace(job);
    job->want.reset();
    job->due(now);
  }
}

void Engine::State::reportTimer() {
  if (!timerFn) return;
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
    for (Job* job : stopped) cancel(*job);
  }
  std::vector<std::function<void(Engine&)>> tasks;
  {
    std::lock_guard<std::mutex> lock(mu);
    tasks.swap(posted);
  }
  for (auto& task : tasks) task(*self);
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

// --- One fetch

void Job::due(Clock::time_point now) {
  try {
    switch (phase) {
      case Phase::starting:
        if (early) return end(std::move(*early));
        phase = Phase::setup;
        machine->start();
        return afterMachine();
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
Engine& Engine::operator=(Engine&& o) noexcept = default;
Engine::~Engine() = default;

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

Result<Engine::FetchId> Engine::Fetch(const Item& item,
                                      const FetchOptions& options,
                                      FetchHandlers handlers) try {
  State& s = *state_;
  const FetchId id = s.nextId++;
  auto job = std::make_unique<Job>(s, id, std::move(handlers));
  job->menu = detail::isDirectoryLike(item);
  job->feed = detail::MenuFeed(options.OnRefused);
  job->idle = options.IdleTimeout;
  auto plan = detail::planFor(item, options);
  if (!plan) {
    job->early = std::move(plan).error();
  } else {
    job->deadline = plan->deadline;
    plan->shared = s.context;
    job->machine = std::make_unique<detail::Machine>(*job, std::move(*plan));
  }
  Job& j = *job;
  // Room for every fetch to end in one turn, so that ending one never
  // needs memory.
  s.ended.reserve(s.jobs.size() + s.ended.size() + 1);
  s.timers.reserve(s.jobs.size() + 1);
  s.jobs.emplace(id, std::move(job));
  if (!j.early && options.Stop.stop_possible()) {
    j.token = options.Stop;
    ++s.stoppable;
    j.stop.emplace(j.token, StopWake{&s});
  }
  // Started at the next turn, so that no handler runs inside this call.
  s.timer(&j, Clock::now());
  s.reportTimer();
  return id;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryStartingAFetch);
}

Result<Engine::FetchId> Engine::Fetch(std::string_view uri,
                                      const FetchOptions& options,
                                      FetchHandlers handlers) try {
  auto request = ParseURI(uri);
  if (!request) {
    // Refused like any other fetch: through OnDone, at the next turn.
    FetchOptions none;
    auto id = Fetch(Item{}, none, std::move(handlers));
    if (id) state_->jobs.at(*id)->early = std::move(request).error();
    return id;
  }
  FetchOptions settings = options;
  settings.TLS = request->TLS;
  return Fetch(request->Target, settings, std::move(handlers));
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryStartingAFetch);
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
  auto it = state_->jobs.find(id);
  if (it == state_->jobs.end()) return;
  state_->cancel(*it->second);
  state_->reportTimer();
}

std::size_t Engine::Active() const noexcept {
  return state_ ? state_->jobs.size() : 0;
}

Result<void> Engine::Run() {
  for (;;) {
    bool tasks;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      tasks = !state_->posted.empty();
    }
    if (state_->jobs.empty() && !tasks) return {};
    auto once = RunOnce(std::nullopt);
    if (!once) return std::move(once).error();
  }
}

Result<std::size_t> Engine::RunOnce(
    std::optional<std::chrono::milliseconds> timeout) {
  State& s = *state_;
  s.self = this;
  int ms = timeout ? static_cast<int>(timeout->count()) : -1;
  if (!s.timers.empty()) {
    const auto in = std::chrono::ceil<std::chrono::milliseconds>(
        s.timers.front()->key - Clock::now());
    const int t = in.count() < 0 ? 0 : static_cast<int>(in.count());
    if (ms < 0 || t < ms) ms = t;
  }
  epoll_event events[256];
  const int n = ::epoll_wait(s.epoll.get(), events, 256, ms);
  if (n < 0 && errno != EINTR)
    return Error(detail::kindOf(errno, ErrorKind::IO),
                 detail::concat({"epoll_wait: ", detail::errnoReason(errno)}),
                 errno);
  // Descriptors added from here on were not in this wait: an event for the
  // same number belongs to a socket closed meanwhile.
  const std::uint64_t thisTurn = ++s.turn;
  std::size_t handled = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd >= 0 && static_cast<std::size_t>(fd) < s.slots.size() &&
        s.slots[static_cast<std::size_t>(fd)].since >= thisTurn)
      continue;
    const std::uint32_t e = events[i].events;
    handled += s.dispatch(fd, (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0,
                          (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0);
  }
  s.runTimers();
  s.reap();
  return handled;
}

void Engine::WatchSockets(std::function<void(int fd, Want want)> watch) {
  State& s = *state_;
  s.watchFn = std::move(watch);
  if (!s.watchFn) return;
  // What epoll watched so far goes to the caller's loop.
  for (std::size_t fd = 0; fd < s.slots.size(); ++fd) {
    if (s.slots[fd].events == 0) continue;
    (void)::epoll_ctl(s.epoll.get(), EPOLL_CTL_DEL, static_cast<int>(fd),
                      nullptr);
    s.watchFn(static_cast<int>(fd), wantOf(s.slots[fd].events));
  }
}

void Engine::WatchTimer(
    std::function<void(std::optional<std::chrono::milliseconds> in)> timer) {
  state_->timerFn = std::move(timer);
  state_->reportedAny = false;
  state_->reportTimer();
}

void Engine::SocketReady(int fd, bool readable, bool writable) {
  State& s = *state_;
  s.self = this;
  s.dispatch(fd, readable, writable);
  s.reap();
  s.reportTimer();
}

void Engine::TimerDue() {
  State& s = *state_;
  s.self = this;
  s.reportedAny = false;  // the caller's timer has fired: set it again
  s.runTimers();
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
