// The signal watcher: turns the first SIGINT or SIGTERM into a stop
// request; a second one ends the process as if nothing had caught the
// first. The two signals must be blocked in every thread (blockSignals)
// before any other thread starts, so that only the watcher sees them.
#pragma once

#include <chrono>              // std::chrono::milliseconds
#include <condition_variable>  // std::condition_variable
#include <functional>          // std::function
#include <mutex>               // std::mutex
#include <stop_token>          // std::stop_source
#include <thread>              // std::jthread

namespace mirror {

// Blocks SIGINT and SIGTERM in the calling thread and those it starts.
void blockSignals();

class Watcher {
 public:
  explicit Watcher(std::stop_source stop);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Waits until `ended` holds or a signal has come; true for a signal.
  bool waitFor(const std::function<bool()>& ended);
  // Waits at most `most` for `ended`; true when it holds.
  bool waitFor(const std::function<bool()>& ended,
               std::chrono::milliseconds most);
  // Tells the waiters to look at their predicate again.
  void notify();
  bool interrupted();

 private:
  void watch();

  std::stop_source stop_;
  int signals_ = -1, done_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupted_ = false;
  std::jthread thread_;
};

}  // namespace mirror
