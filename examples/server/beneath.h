// Opening a path beneath a folder, so that no "..", symbolic link or
// rename leads out of it, whatever the path or the tree holds.
#pragma once

#include <string>  // std::string

namespace serve {

enum class Beneath {
  // openat2's RESOLVE_BENEATH, which follows a link that stays inside;
  // where the kernel lacks it (before 5.6, some sandboxes), `walk`.
  any,
  // Component by component with O_NOFOLLOW: no link at all is followed.
  walk,
};

// Opens `rel` ("" for the folder itself) beneath the folder `dir`, read
// only, close-on-exec and non-blocking (so that a FIFO cannot hold the
// caller); -1 with errno when it is not there or a way out.
int openBeneath(int dir, const std::string& rel, Beneath how = Beneath::any);

}  // namespace serve
