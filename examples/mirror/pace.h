// The load a mirror puts on a server: the least time between the starts
// of two requests (with a random spread, if asked), and the bytes a second
// over all connections, for a crawl on an event loop, which never sleeps.
#pragma once

#include <chrono>   // std::chrono
#include <cstdint>  // std::uint64_t
#include <mutex>    // std::mutex
#include <random>   // std::minstd_rand

namespace mirror {

class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  Pace(std::chrono::milliseconds wait, bool random, std::uint64_t rate);

  // A longer wait from now on, such as a robots.txt Crawl-delay.
  void atLeast(std::chrono::milliseconds wait);
  std::chrono::milliseconds wait();
  // Zero when a request may start now (and it is counted as started), else how
  // long to wait before asking again.
  Clock::duration tryRequest();
  // When `n` bytes more fit the rate (now or earlier: no wait).
  Clock::time_point due(std::uint64_t n);

 private:
  std::mutex mu_;
  std::chrono::milliseconds wait_;
  const bool random_;
  const std::uint64_t rate_;
  std::minstd_rand rng_;
  Clock::time_point next_{};  // when the next request may start
  Clock::time_point last_{};  // when the last one started
  Clock::time_point due_{};   // when the bytes so far fit the rate
};

}  // namespace mirror
