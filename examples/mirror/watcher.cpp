/*
 * Reads SIGINT and SIGTERM from a signalfd on a thread of its own, which polls until the
 * destructor writes to an eventfd. The first signal sets interrupted_ under mu_, then requests the
 * stop and wakes the waiters. blockSignals() has to run first, as an unblocked signal would take
 * its usual action instead of waiting for the signalfd.
 */
#include "watcher.h"

#include <errno.h>         // errno
#include <poll.h>          // poll
#include <pthread.h>       // pthread_sigmask
#include <signal.h>        // sigset_t, SIGINT, SIGTERM
#include <sys/eventfd.h>   // eventfd, the end of the run for the watcher
#include <sys/signalfd.h>  // signalfd
#include <unistd.h>        // read, write, close

#include <cstdint>  // std::uint64_t

namespace mirror {

namespace {

sigset_t theSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockSignals() {
  const sigset_t set = theSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Watcher::Watcher(std::stop_source stop) : stop_(std::move(stop)) {
  const sigset_t set = theSignals();
  signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  done_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::jthread([this] { watch(); });
}

Watcher::~Watcher() {
  const std::uint64_t one = 1;
  (void)!::write(done_, &one, sizeof one);
  // Joined before the closes, since the thread polls both descriptors until it ends.
  thread_.join();
  ::close(signals_);
  ::close(done_);
}

// `ended` runs with mu_ held, so it must not call notify() or interrupted(), which lock it too.
bool Watcher::waitFor(const std::function<bool()>& ended) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return interrupted_ || ended(); });
  return interrupted_;
}

// A signal wakes this wait but does not end it.
bool Watcher::waitFor(const std::function<bool()>& ended,
                      std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, most, ended);
}

// Passing through mu_ keeps a waiter that has just found its predicate false from missing the
// wake-up before it sleeps.
void Watcher::notify() {
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_all();
}

bool Watcher::interrupted() {
  std::lock_guard<std::mutex> lock(mu_);
  return interrupted_;
}

void Watcher::watch() {
  const sigset_t set = theSignals();
  pollfd fds[2] = {{done_, POLLIN, 0}, {signals_, POLLIN, 0}};
  for (;;) {
    // Without a signalfd, or after the first signal, only done_ is polled.
    if (::poll(fds, signals_ >= 0 && !interrupted() ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    signalfd_siginfo info;
    (void)!::read(signals_, &info, sizeof info);
    {
      std::lock_guard<std::mutex> lock(mu_);
      interrupted_ = true;
    }
    // Called outside mu_, because stop callbacks run inside this call and may take it.
    stop_.request_stop();
    cv_.notify_all();
    // The next one finds the default action.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace mirror
