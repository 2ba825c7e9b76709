// The blocking face of the fetch machine: one machine driven from poll on
// the caller's thread, through its setup and then through its reply, which
// a Stream reads. Each read of the reply makes its system call first and
// waits in poll only when it would block, within the machine's rule for the
// idle time-out and the deadline, or until a stop.
#pragma once

#include <poll.h>  // pollfd

#include <cstddef>   // std::size_t
#include <memory>    // std::unique_ptr, std::shared_ptr
#include <optional>  // std::optional
#include <vector>    // std::vector

#include "gopher/base/cancel.h"
#include "gopher/fetch/machine.h"
#include "gopher/result.h"
#include "gopher/source.h"

namespace gopher::detail {

// What a machine asks for, as poll takes it: any number of descriptors (the
// race's two attempts, or however many the lookup opens) and one timer.
class PollDriver final : public Driver {
 public:
  PollDriver();
  void watch(int fd, short events) override;
  void timer(std::optional<Clock::time_point> at) override { at_ = at; }

  // One wait in poll for the machine's descriptors, its timer and the
  // stop's descriptor, and what it brought handed to the machine: a stop
  // cancels the machine, and so does a failure of poll (with its error).
  void pump(Machine& machine, const Cancel* cancel);

 private:
  std::vector<pollfd> watches_;  // the machine's; room for the stop's
  std::optional<Clock::time_point> at_;
};

// A fetch run here: the setup at open(), the reply at each Read.
class BlockingFetch final : public Source {
 public:
  // Runs the plan's machine until the request is sent: the fetch, ready
  // for the reply, or the setup's error. The stop (if any) is watched all
  // along, the reply's reads included.
  static Result<std::unique_ptr<BlockingFetch>> open(
      Plan plan, std::shared_ptr<Cancel> cancel);

  BlockingFetch(Plan plan, std::shared_ptr<Cancel> cancel);
  BlockingFetch(const BlockingFetch&) = delete;
  BlockingFetch& operator=(const BlockingFetch&) = delete;

  Result<std::size_t> Read(char* buf, std::size_t n) override;

  // The connection, for its ends and descriptor.
  Link& link() noexcept { return machine_.link(); }

 private:
  PollDriver driver_;  // before the machine, which uses it to the end
  Machine machine_;
  std::shared_ptr<Cancel> cancel_;
};

}  // namespace gopher::detail
