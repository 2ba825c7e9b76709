// The bytes a second a mirror reads over all connections (-limit-rate),
// for a crawl on an event loop, which never sleeps: the engine paces the
// requests themselves.
#pragma once

#include <chrono>   // std::chrono
#include <cstdint>  // std::uint64_t

namespace mirror {

class Rate {
 public:
  using Clock = std::chrono::steady_clock;

  // 0: no limit.
  explicit Rate(std::uint64_t rate) : rate_(rate) {}

  // When `n` bytes more fit the rate (now or earlier: no wait).
  Clock::time_point due(std::uint64_t n);

 private:
  const std::uint64_t rate_;
  Clock::time_point due_{};  // when the bytes so far fit the rate
};

}  // namespace mirror
