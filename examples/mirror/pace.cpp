/*
 * Spaces out requests and bytes by computing times rather than sleeping: a caller asks, gets back
 * a delay or a moment, and does the waiting itself. Requests and bytes are accounted for
 * separately, next_ and last_ for the one, due_ for the other, and one mutex guards this changing
 * state.
 */
#include "pace.h"

namespace mirror {

Pace::Pace(std::chrono::milliseconds wait, bool random, std::uint64_t rate)
    : wait_(wait),
      random_(random),
      rate_(rate),
      rng_(
          static_cast<std::uint32_t>(Clock::now().time_since_epoch().count())) {
}

void Pace::atLeast(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(mu_);
  if (wait <= wait_) return;
  // With a last start at 10 s and a wait raised from 1 s to 5 s, next_ moves from 11 s to 15 s; a
  // later next_ is left alone.
  wait_ = wait;
  // The request already made counts too.
  if (last_ + wait_ > next_) next_ = last_ + wait_;
}

std::chrono::milliseconds Pace::wait() {
  std::lock_guard<std::mutex> lock(mu_);
  return wait_;
}

Pace::Clock::time_point Pace::due(std::uint64_t n) {
  if (rate_ == 0) return Clock::time_point{};
  std::lock_guard<std::mutex> lock(mu_);
  // A second's worth may come at once after a quiet spell, no more.
  const Clock::time_point floor = Clock::now() - std::chrono::seconds(1);
  if (due_ < floor) due_ = floor;
  // Each call books its bytes, so call once per amount read. At a rate of 1000 after a quiet
  // spell, 500 bytes give half a second ago, and 1000 more give half a second ahead.
  due_ +=
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(n) / static_cast<double>(rate_)));
  return due_;
}

Pace::Clock::duration Pace::tryRequest() {
  std::lock_guard<std::mutex> lock(mu_);
  const Clock::time_point now = Clock::now();
  if (next_ > now) return next_ - now;
  Clock::duration gap = wait_;
  if (random_) {
    // A wait of 1000 ms becomes 500 to 1500 ms, drawn anew for each request.
    std::uniform_real_distribution<double> spread(0.5, 1.5);
    gap = std::chrono::duration_cast<Clock::duration>(gap * spread(rng_));
  }
  last_ = now;
  next_ = now + gap;
  return Clock::duration::zero();
}

}  // namespace mirror
