// The crawl's fetches on one engine, on the thread that runs the crawl.
// The crawl hands over as many as -j allows of each kind, the items' and
// robots.txt's own, so that what waits stays in its queue on disk; the
// engine starts them as each server's wait allows, in the order they came
// (its admission and pace). Besides: the tries made again after a
// back-off, the pauses that hold -limit-rate, and the crawl's other
// timers, all on the engine's.
#pragma once

#include <gopher/gopher.h>

#include <chrono>      // std::chrono
#include <cstddef>     // std::size_t
#include <deque>       // std::deque
#include <functional>  // std::function
#include <map>         // std::map
#include <memory>      // std::unique_ptr
#include <optional>    // std::optional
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
  };

  Schedule(const Settings& settings, gopher::FetchOptions options, Hooks hooks);
  ~Schedule();
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  // The engine, with the caps and the pace of the settings.
  [[nodiscard]] gopher::Result<gopher::Engine*> open();
  // Drops the engine: what is in flight ends unreported, timers unrun.
  void close();

  // Whether a fetch of robots.txt's kind (robots.txt, gopher+ requests),
  // or of an item, may be handed over now.
  bool roomForRobots() const { return robots_ < jobs_; }
  bool roomForItems() const { return flights_.size() - robots_ < jobs_; }
  // Hands a try over; `hooks.ended` gets it back, from a later turn, or at
  // once when it cannot start.
  void launch(std::unique_ptr<Job> job);

  // The least time between two requests to a server: -wait, or longer
  // from now on (a robots.txt's Crawl-delay).
  std::chrono::milliseconds wait() const { return wait_; }
  void raiseWait(std::chrono::milliseconds wait);

  // Another try of `task`, after a back-off that doubles with each.
  void retry(Task task, int tried);
  // A retry that is due, if any and its kind has room.
  std::optional<std::pair<Task, int>> dueRetry();
  // Runs `task` after `delay`, on the engine's thread; the crawl waits for
  // it as for a fetch. False for want of memory.
  bool after(std::chrono::milliseconds delay, std::function<void()> task);

  // No fetch handed over, no timer of the crawl's, no retry due.
  bool idle() const {
    return flights_.empty() && timed_ == 0 && retries_.empty();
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
};

}  // namespace mirror
