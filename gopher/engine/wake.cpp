// The engine's wake-up from other threads: an eventfd in its own loop's
// set, written by Post and by a fetch's stop token, and what the engine's
// thread does when it turns readable.
#include <sys/eventfd.h>  // eventfd_read

#include <new>  // std::bad_alloc

#include "gopher/engine/job.h"
#include "gopher/engine/state.h"

namespace gopher {

using detail::Job;

void Engine::State::post(std::function<void(Engine&)> task) {
  {
    std::lock_guard<std::mutex> lock(mu);
    posted.push_back(std::move(task));
  }
  wakeUp();
}

void Engine::State::onWake() {
  eventfd_t count;
  (void)::eventfd_read(wake.get(), &count);
  if (stopsPending.exchange(false, std::memory_order_acquire) &&
      stoppable > 0) {
    std::vector<Job*> stopped;
    try {
      for (auto& [id, job] : jobs)
        if (job->stop && job->token.stop_requested())
          stopped.push_back(job.get());
    } catch (const std::bad_alloc&) {
      stopsPending.store(true);  // the next turn tries again
    }
    for (Job* job : stopped) {
      if (orphaned) return;
      cancel(*job);
    }
  }
  std::vector<std::function<void(Engine&)>> tasks;
  {
    std::lock_guard<std::mutex> lock(mu);
    tasks.swap(posted);
  }
  for (auto& task : tasks) {
    if (orphaned) return;
    task(*self);
  }
}

}  // namespace gopher
