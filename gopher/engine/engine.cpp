// The engine's interface: making one, its fetches and timers, the two
// ways to drive it, and what its destruction leaves behind.
#include <errno.h>        // errno
#include <poll.h>         // POLLIN
#include <sys/epoll.h>    // epoll_create1
#include <sys/eventfd.h>  // eventfd

#include <algorithm>    // std::max
#include <cctype>       // std::tolower, for the servers' names
#include <new>          // std::bad_alloc
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/base/concat.h"
#include "gopher/base/messages.h"
#include "gopher/engine/job.h"
#include "gopher/engine/state.h"
#include "gopher/text/items.h"

namespace gopher {

using detail::Alarm;
using detail::Clock;
using detail::Job;
using detail::StopWake;
using detail::Turn;

Engine::State::~State() {
  // Every fetch ends without OnDone; their sockets close.
  jobs.clear();
  ended.clear();
  alarms.clear();
  servers.clear();
}

bool Engine::State::idle() const {
  if (!jobs.empty() || !alarms.empty()) return false;
  std::lock_guard<std::mutex> lock(mu);
  return posted.empty();
}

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
  // Inside a handler the reader pauses the machine as the handler returns.
  if (job.machine && !job.inHandler) {
    job.machine->pause();
    state_->reportTimer();
  }
}

void Engine::Resume(FetchId id) noexcept {
  auto it = state_->jobs.find(id);
  if (it == state_->jobs.end()) return;
  Job& job = *it->second;
  if (!job.paused) return;
  job.paused = false;
  if (!job.machine) return;
  job.machine->resume();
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
  s.handOver(wasForeign);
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
  state_->post(std::move(task));
  return {};
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryPostingATask);
}

}  // namespace gopher
