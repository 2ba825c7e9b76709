/*
 * Turns waiting tasks into jobs and runs them on one engine. next() picks a task, launch() wraps
 * its job in a Flight that the engine feeds, and when the fetch ends the job goes back through
 * hooks_.ended. flights_, robots_ and timed_ record what is under way; they decide how much room
 * each kind has and when done() is true. open() must have succeeded before anything is launched,
 * timed or turned.
 */
#include "schedule.h"

#include <algorithm>  // std::max, std::min
#include <memory>     // std::make_shared

namespace mirror {

// The engine holds a reference to this sink, so it sits behind a unique_ptr and its address stays
// put when it moves into flights_. Bytes that the hook refuses are not counted against the rate.
struct Schedule::Flight final : Sink {
  Flight(Schedule& s, std::unique_ptr<Job> j)
      : schedule(s), job(std::move(j)) {}
  gopher::Result<void> data(std::string_view bytes) override {
    if (auto r = schedule.hooks_.received(*job, bytes); !r) return r;
    schedule.pace(*job, bytes.size());
    return {};
  }
  Schedule& schedule;
  std::unique_ptr<Job> job;
};

namespace {

// The queue holds this many bytes in memory, the rest on disk.
constexpr std::size_t kQueueBound = 1024 * 1024;

}  // namespace

Schedule::Schedule(const Settings& settings, gopher::FetchOptions options,
                   std::string spill, Hooks hooks)
    : settings_(settings),
      options_(std::move(options)),
      hooks_(std::move(hooks)),
      jobs_(static_cast<std::size_t>(settings.jobs)),
      wait_(settings.wait),
      rate_(settings.rate),
      queue_(kQueueBound, std::move(spill)) {}

Schedule::~Schedule() { close(); }

gopher::Engine::Limits Schedule::limits() const {
  // Both kinds share the engine's cap: with 4 jobs it is 8, and next() holds each kind to its own
  // 4.
  return {.InFlight = 2 * jobs_,
          .ServerInterval = wait_,
          .IntervalSpread = settings_.randomWait ? 0.5 : 0.0};
}

gopher::Result<gopher::Engine*> Schedule::open() {
  auto made = gopher::Engine::Create();
  if (!made) return std::move(made).error();
  engine_.emplace(std::move(*made));
  engine_->SetLimits(limits());
  return &*engine_;
}

void Schedule::close() {
  // The engine goes first because it still refers to the sinks in flights_. Left to the members'
  // own destruction, flights_ would go before engine_.
  engine_.reset();
  flights_.clear();
}

void Schedule::raiseWait(std::chrono::milliseconds wait) {
  if (wait <= wait_) return;
  wait_ = wait;
  if (engine_) engine_->SetLimits(limits());
}

void Schedule::launch(std::unique_ptr<Job> job) {
  const bool robots = job->task.robots;
  auto flight = std::make_unique<Flight>(*this, std::move(job));
  Flight* raw = flight.get();
  // gopher+ asks for an item's attributes with "!" after a TAB.
  gopher::Item item = raw->job->task.item;
  if (raw->job->task.probe || raw->job->task.attrs) item.Selector += "\t!";
  auto id = start(*engine_, item, options_, *raw,
                  [this, raw, robots](gopher::Result<std::uint64_t> outcome) {
                    auto it = flights_.find(raw->job->id);
                    if (it == flights_.end()) return;
                    // The flight leaves the map and robots_ is lowered before the hook runs, so
                    // the hook already sees the freed place.
                    std::unique_ptr<Flight> mine = std::move(it->second);
                    flights_.erase(it);
                    if (robots) --robots_;
                    gopher::Result<void> done;
                    if (!outcome) done = std::move(outcome).error();
                    hooks_.ended(std::move(mine->job), std::move(done));
                  });
  if (!id) return hooks_.ended(std::move(raw->job), std::move(id).error());
  raw->job->id = *id;
  raw->job->launched = Clock::now();
  if (robots) ++robots_;
  flights_.emplace(*id, std::move(flight));
}

void Schedule::pace(Job& job, std::size_t n) {
  if (settings_.rate == 0 || job.id == 0) return;
  const Clock::time_point due = rate_.due(n);
  // The delay is rounded up so that the fetch never resumes early: 1.2 ms becomes 2 ms. The timer
  // captures the id alone, since the job may be gone when it fires.
  if (const auto in = due - Clock::now(); in > Clock::duration::zero()) {
    const auto id = job.id;
    // Without the memory for a timer, the fetch goes on unpaused.
    if (engine_->After(std::chrono::ceil<std::chrono::milliseconds>(in),
                       [id](gopher::Engine& e) { e.Resume(id); }))
      engine_->Pause(id);
  }
}

void Schedule::retry(Task task, int tried) {
  // The base is the wait, but at least 250 ms, and doubling stops at 64 times. With no wait, a
  // tried of 0 gives 250 ms, 2 gives 1 s, and 6 or more gives 16 s.
  const auto back = std::max(wait_, std::chrono::milliseconds(250)) *
                    (1 << std::min(tried, 6));
  // Shared, so that the task is still at hand below when no timer could be set.
  auto again =
      std::make_shared<std::pair<Task, int>>(std::move(task), tried + 1);
  // Without the memory for a timer it is tried again at once.
  if (!after(back, [this, again] { retries_.push_back(std::move(*again)); }))
    retries_.push_back(std::move(*again));
}

std::unique_ptr<Job> Schedule::nextAsked() {
  auto job = std::make_unique<Job>(std::move(asked_.front()), 0);
  asked_.pop_front();
  return job;
}

std::unique_ptr<Job> Schedule::next() {
  const bool robots = roomForRobots(), other = roomForItems();
  if (robots && !asked_.empty()) return nextAsked();
  // A retry whose connections are all busy has its turn when one ends.
  if (!retries_.empty() && (retries_.front().first.robots ? robots : other)) {
    auto job = std::make_unique<Job>(std::move(retries_.front().first),
                                     retries_.front().second);
    retries_.pop_front();
    return job;
  }
  // An item held at its turn holds the queue too: for one request's time
  // (a gopher+ probe of its server).
  if (other && held_) {
    if (hooks_.held(*held_)) return nullptr;
    // Unless it is marked decided, the task goes through hooks_.turn again below, now that its
    // wait is over.
    decided_.push_front(std::move(*held_));
    held_.reset();
  }
  while (other && (!decided_.empty() || !queue_.empty())) {
    Task task;
    if (!decided_.empty()) {
      task = std::move(decided_.front());
      decided_.pop_front();
    } else {
      auto popped = queue_.pop();
      if (!popped || !*popped) {
        hooks_.lost(popped ? std::nullopt
                           : std::optional<gopher::Error>(popped.error()));
        return nullptr;
      }
      task = std::move(**popped);
    }
    // A task that comes back from its attribute reply is already decided; asking again could
    // request the attributes once more, without end.
    if (!task.decided) {
      const Turn turn = hooks_.turn(task);
      if (turn == Turn::keep) continue;
      if (turn == Turn::wait) {
        held_ = std::move(task);
        // What it waits for, just asked for, at once.
        if (robots && !asked_.empty()) return nextAsked();
        return nullptr;
      }
      // An attribute request skips leftOut, which is asked when the file itself comes up.
      if (task.attrs) return std::make_unique<Job>(std::move(task), 0);
    }
    if (!task.menu && hooks_.leftOut(task)) continue;
    return std::make_unique<Job>(std::move(task), 0);
  }
  return nullptr;
}

bool Schedule::after(std::chrono::milliseconds delay,
                     std::function<void()> task) {
  auto set =
      engine_->After(delay, [this, task = std::move(task)](gopher::Engine&) {
        // Lowered first, so the timer no longer counts in done() while its task runs. Until then
        // it keeps the crawl from ending, as during a retry's back-off.
        --timed_;
        task();
      });
  if (!set) return false;
  ++timed_;
  return true;
}

gopher::Result<void> Schedule::turn(
    std::optional<std::chrono::milliseconds> timeout) {
  auto r = engine_->RunOnce(timeout);
  rethrowEscaped();
  if (!r) return std::move(r).error();
  return {};
}

}  // namespace mirror
