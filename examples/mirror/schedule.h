// The order of the crawl's tries and their fetches on one engine, on the
// thread that runs the crawl. robots.txt (and the gopher+ requests of
// -update) go first, then the retries that are due, then the queue, which
// holds what waits on disk where it grows. As many tries as -j allows of
// each kind, the items' and robots.txt's own, are handed to the engine,
// which starts them as each server's wait allows, in the order they came
// (its admission and pace). Besides: the back-off before a retry, the
// pauses that hold -limit-rate, and the crawl's other timers, all on the
// engine's.
#pragma once

#include <gopher/engine.h>
#include <gopher/gopher.h>

#include <chrono>      // std::chrono
#include <cstddef>     // std::size_t
#include <deque>       // std::deque
#include <functional>  // std::function
#include <map>         // std::map
#include <memory>      // std::unique_ptr
#include <optional>    // std::optional
#include <string>      // std::string
#include <utility>     // std::pair

#include "job.h"
#include "queue.h"
#include "rate.h"
#include "settings.h"

namespace mirror {

class Schedule {
 public:
  using Clock = std::chrono::steady_clock;
  struct Hooks {
    // A fetch's bytes, for the job's sinks.
    std::function<gopher::Result<void>(Job& job, std::string_view bytes)>
        received;
    // A try has ended, well or not.
    std::function<void(std::unique_ptr<Job> job, gopher::Result<void> done)>
        ended;
    // What becomes of a queued item at its turn (Turn::wait: held until
    // `held` says no more).
    std::function<Turn(Task& task)> turn;
    std::function<bool(const Task& task)> held;
    // Whether a file at its turn is left out for -max-bytes, which counts
    // what has come by then, not by the time a menu named it.
    std::function<bool(const Task& task)> leftOut;
    // The queue failed: the crawl cannot go on. nullopt: it lost items.
    std::function<void(std::optional<gopher::Error> why)> lost;
  };

  // The queue spills to an unnamed file in `spill` beyond its bound.
  Schedule(const Settings& settings, gopher::FetchOptions options,
           std::string spill, Hooks hooks);
  ~Schedule();
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  // The engine, with the caps and the pace of the settings.
  [[nodiscard]] gopher::Result<gopher::Engine*> open();
  // Drops the engine: what is in flight ends unreported, timers unrun.
  void close();

  // An item into the queue.
  [[nodiscard]] gopher::Result<void> offer(Task task) {
    return queue_.push(std::move(task));
  }
  // A request of robots.txt's kind: before anything else.
  void ask(Task task) { asked_.push_back(std::move(task)); }
  // An item whose fate is decided: before the queue's next.
  void decided(Task task) { decided_.push_front(std::move(task)); }
  // Nothing more from the queue (the run ends).
  void drop() { queue_.clear(); }

  // The next try to make, while its kind has room: nullptr when none may
  // start now.
  std::unique_ptr<Job> next();
  // Hands a try over; `hooks.ended` gets it back, from a later turn, or at
  // once when it cannot start.
  void launch(std::unique_ptr<Job> job);

  // The least time between two requests to a server: -wait, or longer
  // from now on (a robots.txt's Crawl-delay).
  std::chrono::milliseconds wait() const { return wait_; }
  void raiseWait(std::chrono::milliseconds wait);

  // Another try of `task`, after a back-off that doubles with each.
  void retry(Task task, int tried);
  // Runs `task` after `delay`, on the engine's thread; the crawl waits for
  // it as for a fetch. False for want of memory.
  bool after(std::chrono::milliseconds delay, std::function<void()> task);

  // Nothing in flight, nothing to wait for, nothing left to try.
  bool done() const {
    return flights_.empty() && timed_ == 0 && retries_.empty() &&
           asked_.empty() && decided_.empty() && !held_ && queue_.empty();
  }
  bool inFlight() const { return !flights_.empty(); }
  // One turn of the engine, of at most `timeout`.
  [[nodiscard]] gopher::Result<void> turn(
      std::optional<std::chrono::milliseconds> timeout);

 private:
  // The engine's caps and pace: -j connections for the items and -j of
  // robots.txt's own, each server's requests spaced by the wait.
  gopher::Engine::Limits limits() const;
  // Holds a fetch's bytes to -limit-rate.
  void pace(Job& job, std::size_t n);
  // Whether a try of robots.txt's kind, or of an item, may start now.
  bool roomForRobots() const { return robots_ < jobs_; }
  bool roomForItems() const { return flights_.size() - robots_ < jobs_; }
  std::unique_ptr<Job> nextAsked();

  // A try in flight and the sink the engine feeds.
  struct Flight;

  const Settings& settings_;
  const gopher::FetchOptions options_;
  Hooks hooks_;
  const std::size_t jobs_;
  std::chrono::milliseconds wait_;
  Rate rate_;
  std::optional<gopher::Engine> engine_;
  std::map<gopher::Engine::FetchId, std::unique_ptr<Flight>> flights_;
  std::size_t robots_ = 0;                    // of flights_, robots.txt's kind
  std::size_t timed_ = 0;                     // the crawl's timers set
  std::deque<std::pair<Task, int>> retries_;  // due
  Queue queue_;
  std::deque<Task> asked_;    // robots.txt's kind, before anything else
  std::deque<Task> decided_;  // by -update, before the queue's next
  std::optional<Task> held_;  // its turn came, and Turn::wait
};

}  // namespace mirror
