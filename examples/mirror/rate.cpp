#include "rate.h"

namespace mirror {

Rate::Clock::time_point Rate::due(std::uint64_t n) {
  if (rate_ == 0) return Clock::time_point{};
  // A second's worth may come at once after a quiet spell, no more.
  const Clock::time_point floor = Clock::now() - std::chrono::seconds(1);
  if (due_ < floor) due_ = floor;
  due_ +=
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(n) / static_cast<double>(rate_)));
  return due_;
}

}  // namespace mirror
