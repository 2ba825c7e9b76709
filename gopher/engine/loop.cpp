// The engine's own loop: what each descriptor is watched for and by which
// fetch (a slot per descriptor number), epoll or the foreign loop told of
// it, and one turn of epoll_wait with the events dispatched to their
// fetches.
#include <errno.h>      // errno
#include <poll.h>       // POLLIN, POLLOUT
#include <sys/epoll.h>  // epoll_ctl, epoll_wait

#include "gopher/base/concat.h"
#include "gopher/base/messages.h"
#include "gopher/engine/job.h"
#include "gopher/engine/state.h"

namespace gopher {

using detail::Clock;
using detail::Job;

namespace {

Engine::Want wantOf(short events) {
  const bool r = (events & POLLIN) != 0, w = (events & POLLOUT) != 0;
  return r && w ? Engine::Want::ReadWrite
         : r    ? Engine::Want::Read
         : w    ? Engine::Want::Write
                : Engine::Want::None;
}

std::uint32_t epollEvents(short events) {
  return ((events & POLLIN) != 0 ? EPOLLIN : 0u) |
         ((events & POLLOUT) != 0 ? EPOLLOUT : 0u);
}

}  // namespace

// Zero events withdraws the descriptor. A call that changes nothing returns before either loop is
// told, so a foreign loop hears of changes alone. The wake descriptor is watched with a null job.
void Engine::State::watch(int fd, Job* job, short events, bool closing) {
  if (fd < 0) return;
  if (static_cast<std::size_t>(fd) >= slots.size()) {
    if (events == 0) return;
    slots.resize(static_cast<std::size_t>(fd) + 64);
  }
  Slot& slot = slots[static_cast<std::size_t>(fd)];
  if (events == 0) {
    if (slot.events == 0) return;
    slot = Slot();
  } else {
    if (slot.events == events && slot.job == job) return;
    // Stamped only when a watch begins; a mere change of events keeps the old turn, so events
    // already gathered for it still count.
    if (slot.events == 0) slot.since = turn;
    slot.job = job;
  }
  const short before = slot.events;
  slot.events = events;
  if (watchFn) {
    watchFn(fd, wantOf(events));
    return;
  }
  // The kernel takes a closed descriptor out of epoll by itself; a foreign loop can't know, so it
  // was told above.
  if (closing) return;
  epoll_event ev{};
  ev.events = epollEvents(events);
  ev.data.fd = fd;
  const int op = events == 0   ? EPOLL_CTL_DEL
                 : before == 0 ? EPOLL_CTL_ADD
                               : EPOLL_CTL_MOD;
  (void)::epoll_ctl(epoll.get(), op, fd, &ev);
}

// Runs once watchFn is already replaced, so wasForeign alone tells where the watches were. From
// one foreign function to another, the new one hears of every watch and epoll is left alone.
void Engine::State::handOver(bool wasForeign) {
  for (std::size_t fd = 0; fd < slots.size(); ++fd) {
    if (slots[fd].events == 0) continue;
    const int d = static_cast<int>(fd);
    if (watchFn) {
      if (!wasForeign)
        (void)::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, d, nullptr);
      watchFn(d, wantOf(slots[fd].events));
    } else if (wasForeign) {
      epoll_event ev{};
      ev.events = epollEvents(slots[fd].events);
      ev.data.fd = d;
      (void)::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, d, &ev);
    }
  }
}

void Engine::State::forgetLoop() {
  if (watchFn)
    for (std::size_t fd = 0; fd < slots.size(); ++fd)
      if (slots[fd].events != 0) watchFn(static_cast<int>(fd), Want::None);
  if (timerFn && reportedAny && reported) timerFn(std::nullopt);
  // Cleared so that sockets closed later, as the state goes, don't call into the caller's loop.
  watchFn = nullptr;
  timerFn = nullptr;
}

std::size_t Engine::State::dispatch(int fd, bool readable, bool writable) {
  if (fd == wake.get()) {
    onWake();
    return 1;
  }
  if (fd < 0 || static_cast<std::size_t>(fd) >= slots.size()) return 0;
  Slot& slot = slots[static_cast<std::size_t>(fd)];
  if (slot.job == nullptr || slot.events == 0) return 0;
  // A handler run in here may start a fetch and grow slots, so the slot reference must not be used
  // after this call.
  slot.job->ready(fd, readable, writable);
  return 1;
}

Result<std::size_t> Engine::State::runOnce(
    std::optional<std::chrono::milliseconds> timeout) {
  int ms = timeout ? static_cast<int>(timeout->count()) : -1;
  if (!timers.empty()) {
    // Rounded up: with 2.3 ms left, waiting 2 would wake too early and then spin at 0 until the
    // timer is due.
    const auto in = std::chrono::ceil<std::chrono::milliseconds>(
        timers.front()->key - Clock::now());
    const int t = in.count() < 0 ? 0 : static_cast<int>(in.count());
    // The sooner of the two wins: a timeout of 50 with a timer in 20 waits 20; with no timeout the
    // timer alone bounds the wait.
    if (ms < 0 || t < ms) ms = t;
  }
  epoll_event events[256];
  const int n = ::epoll_wait(epoll.get(), events, 256, ms);
  if (n < 0 && errno != EINTR)
    return Error(detail::kindOf(errno, ErrorKind::IO),
                 detail::concat({"epoll_wait: ", detail::errnoReason(errno)}),
                 errno);
  // Descriptors added from here on were not in this wait: an event for the
  // same number belongs to a socket closed meanwhile.
  const std::uint64_t thisTurn = ++turn;
  std::size_t handled = 0;
  for (int i = 0; i < n && !orphaned; ++i) {
    const int fd = events[i].data.fd;
    // With turn now 7, a descriptor first watched by a handler in this loop has since 7 and is
    // skipped; the next wait, turn 8, delivers its events.
    if (fd >= 0 && static_cast<std::size_t>(fd) < slots.size() &&
        slots[static_cast<std::size_t>(fd)].since >= thisTurn)
      continue;
    const std::uint32_t e = events[i].events;
    // Hang-up and error come unasked, so they count as both directions, and reach a fetch
    // whichever way it waits.
    handled += dispatch(fd, (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0,
                        (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0);
  }
  runTimers();
  if (!orphaned) reap();
  return handled;
}

}  // namespace gopher
