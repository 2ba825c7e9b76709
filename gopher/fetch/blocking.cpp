#include "gopher/fetch/blocking.h"

#include <errno.h>  // errno

#include <chrono>  // std::chrono::ceil
#include <string>  // std::string

#include "gopher/base/concat.h"
#include "gopher/base/messages.h"

namespace gopher::detail {

namespace {

// Milliseconds until `t` for poll, at least 0.
int msUntil(Clock::time_point t) {
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now());
  return ms.count() < 0 ? 0 : static_cast<int>(ms.count());
}

Error canceled() {
  return Error(ErrorKind::Canceled, messages::operationCanceled);
}

}  // namespace

// Most fetches watch one or two descriptors, a lookup a few: room for them
// (and the stop's) at once, so that a fetch seldom allocates again.
PollDriver::PollDriver() { watches_.reserve(8); }

void PollDriver::watch(int fd, short events) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it)
    if (it->fd == fd) {
      if (events == 0)
        watches_.erase(it);
      else
        it->events = events;
      return;
    }
  if (events != 0) watches_.push_back(pollfd{fd, events, 0});
}

void PollDriver::pump(Machine& machine, const Cancel* cancel) {
  // The stop's descriptor goes last, for the length of this call.
  const std::size_t sockets = watches_.size();
  if (cancel != nullptr) watches_.push_back(pollfd{cancel->fd(), POLLIN, 0});
  const int ready =
      ::poll(watches_.data(), watches_.size(), at_ ? msUntil(*at_) : -1);
  const bool stopped =
      cancel != nullptr && ready > 0 && watches_[sockets].revents != 0;
  if (cancel != nullptr) watches_.pop_back();
  if (ready < 0) {
    const int err = errno;
    if (err == EINTR) return;
    // The reply's wait fails as its reads do; the setup's as the dial.
    const std::string reason = concat({"poll: ", errnoReason(err)});
    const ErrorKind kind = kindOf(err, ErrorKind::IO);
    return machine.abort(
        machine.replying() ? machine.link().failure("read", reason, kind, err)
                           : Error(kind, concat({"dial tcp: ", reason}), err));
  }
  if (ready == 0) return machine.due(Clock::now());
  if (stopped) return machine.cancel();
  // One descriptor at a time: a step may close the others, and a socket
  // opened in their place may take a closed one's number.
  for (const pollfd& p : watches_) {
    if (p.revents == 0) continue;
    const short r = p.revents;
    machine.ready(p.fd, (r & (POLLIN | POLLHUP | POLLERR)) != 0,
                  (r & (POLLOUT | POLLHUP | POLLERR)) != 0);
    break;
  }
  if (!machine.finished() && at_ && Clock::now() >= *at_)
    machine.due(Clock::now());
}

BlockingFetch::BlockingFetch(Plan plan, std::shared_ptr<Cancel> cancel)
    : machine_(driver_, std::move(plan)), cancel_(std::move(cancel)) {}

Result<std::unique_ptr<BlockingFetch>> BlockingFetch::open(
    Plan plan, std::shared_ptr<Cancel> cancel) {
  auto fetch =
      std::make_unique<BlockingFetch>(std::move(plan), std::move(cancel));
  Machine& machine = fetch->machine_;
  machine.start();
  while (!machine.finished() && !machine.replying())
    fetch->driver_.pump(machine, fetch->cancel_.get());
  if (machine.finished()) return machine.takeError();
  return fetch;
}

Result<std::size_t> BlockingFetch::Read(char* buf, std::size_t n) {
  if (cancel_ && cancel_->requested()) {
    machine_.cancel();
    return canceled();
  }
  Error failure(ErrorKind::IO, std::string());
  for (;;) {
    const Machine::Got got = machine_.read(buf, n, failure);
    switch (got.status) {
      case Machine::Got::data:
        return got.n;
      case Machine::Got::end:
        return std::size_t{0};
      case Machine::Got::failed:
        return failure;
      case Machine::Got::wait:
        break;
    }
    while (machine_.waiting() && !machine_.finished())
      driver_.pump(machine_, cancel_.get());
  }
}

}  // namespace gopher::detail
