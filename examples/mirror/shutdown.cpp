#include "shutdown.h"

#include <atomic>  // std::atomic
#include <memory>  // std::shared_ptr
#include <thread>  // std::thread

namespace mirror {

Finish runUntilDone(Watcher& watcher, const std::function<void()>& body,
                    std::chrono::milliseconds grace) {
  // Shared with the thread, which may outlive this call when abandoned.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread runner([&watcher, &body, ended] {
    body();
    *ended = true;
    watcher.notify();
  });
  const auto isEnded = [ended] { return ended->load(); };
  if (watcher.waitFor(isEnded) && !watcher.waitFor(isEnded, grace)) {
    runner.detach();
    return Finish::abandoned;
  }
  runner.join();
  return watcher.interrupted() ? Finish::interrupted : Finish::done;
}

}  // namespace mirror
