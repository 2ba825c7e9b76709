#include "gopher/base/cancel.h"

#include <errno.h>        // errno
#include <sys/eventfd.h>  // eventfd, eventfd_write
#include <unistd.h>       // close

#include <string>  // std::string

#include "gopher/base/concat.h"

namespace gopher::detail {

Result<std::shared_ptr<Cancel>> Cancel::watch(std::stop_token token) {
  if (!token.stop_possible()) return std::shared_ptr<Cancel>();
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // Descriptors or kernel memory ran out: a fetch may do when others end.
    return Error(err == ENOMEM ? ErrorKind::OutOfMemory : ErrorKind::Limit,
                 concat({"eventfd: ", errnoReason(err)}), err);
  }
  try {
    return std::shared_ptr<Cancel>(new Cancel(fd, std::move(token)));
  } catch (...) {  // out of memory: the caller reports it
    ::close(fd);
    throw;
  }
}

Cancel::Cancel(int fd, std::stop_token token)
    : fd_(fd), token_(std::move(token)) {
  // Runs at once, here, when the stop has already been requested.
  callback_.emplace(token_, Wake{fd_});
}

Cancel::~Cancel() {
  callback_.reset();
  ::close(fd_);
}

void Cancel::Wake::operator()() const noexcept {
  // The counter only ever grows from 0; a full counter would still poll
  // readable, so the result needs no check.
  (void)::eventfd_write(fd, 1);
}

}  // namespace gopher::detail
