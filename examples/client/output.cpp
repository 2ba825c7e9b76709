#include "output.h"

#include <errno.h>         // errno and its values
#include <fcntl.h>         // open, fcntl, O_TMPFILE
#include <signal.h>        // sigaction, raise
#include <stdlib.h>        // mkostemp
#include <sys/sendfile.h>  // sendfile
#include <sys/stat.h>      // fstat
#include <unistd.h>        // write, pread, ftruncate, lseek, copy_file_range

#include <algorithm>  // std::min
#include <csignal>    // std::sig_atomic_t
#include <cstdlib>    // std::getenv, std::realloc, std::free
#include <cstring>    // std::memcpy

#include "../common/text.h"
#include "../common/write.h"

namespace client {

namespace {

// The first block of memory held; it doubles from there up to the bound,
// so that a small reply takes little.
constexpr std::size_t kFirstHold = std::size_t{64} << 10;

// Writes to the spool, where a size limit (ulimit -f) must give a message,
// not end the process by SIGXFSZ, whatever the program does with it.
int writeSpool(int fd, const char* p, std::size_t n) {
  struct sigaction ignore {
  }, old;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  const bool swapped = ::sigaction(SIGXFSZ, &ignore, &old) == 0;
  const int err = common::writeAll(fd, {p, n}, common::Full::wait);
  if (swapped) ::sigaction(SIGXFSZ, &old, nullptr);
  return err;
}

// Whether a kernel copy refused this pair of descriptors (a pipe for
// copy_file_range, an appending file for both), so another way may serve.
bool notForThesePair(int err) {
  return err == EINVAL || err == ENOSYS || err == EXDEV || err == EOPNOTSUPP ||
         err == EBADF;
}

// What a signal handler needs to take back a direct output. Set before the
// handlers are installed and not changed while they are armed.
int signalFd = -1;
off_t signalStart = 0;
bool signalAppend = false;
volatile std::sig_atomic_t signalArmed = 0;

extern "C" void takeBackAndDie(int sig) {
  if (signalArmed) {
    // Both are async-signal-safe.
    (void)::ftruncate(signalFd, signalStart);
    if (!signalAppend) (void)::lseek(signalFd, signalStart, SEEK_SET);
  }
  // The handler was reset to the default on entry: once this one returns,
  // the signal ends the process as it would have.
  ::raise(sig);
}

}  // namespace

std::string spoolDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

Output::Output(Options options)
    : fd_(options.fd),
      name_(std::move(options.name)),
      dir_(std::move(options.spoolDir)),
      bound_(options.memoryBound) {
  struct stat out;
  if (::fstat(fd_, &out) != 0 || !S_ISREG(out.st_mode)) return;
  // Diagnostics written into the same file must come before the output
  // and survive a failure, which truncating back would not allow.
  struct stat err;
  if (::fstat(options.errFd, &err) == 0 && err.st_dev == out.st_dev &&
      err.st_ino == out.st_ino)
    return;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return;
  append_ = (flags & O_APPEND) != 0;
  // Written in mid-file, the output would overwrite bytes that truncating
  // back cannot restore.
  if (!append_ && ::lseek(fd_, 0, SEEK_CUR) != out.st_size) return;
  // A file that cannot be truncated (append-only, some remote file
  // systems) could not be taken back: hold the output instead.
  if (::ftruncate(fd_, out.st_size) != 0) return;
  start_ = out.st_size;
  direct_ = true;
}

Output::~Output() { abandon(); }

gopher::Result<void> Output::write(std::string_view bytes) {
  if (done_ || bytes.empty()) return {};
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  if (direct_) {
    wrote_ = true;
    return put(p, n);
  }
  // Once the spool has begun, a large piece goes straight there rather
  // than through the memory first.
  if (size_ == 0 && n >= (std::size_t{64} << 10) && spool_ >= 0)
    return spool(p, n);
  while (n > 0) {
    if (size_ == capacity_ && !grow()) {
      // The memory is full: it goes to the spool in one piece and is
      // reused, so that only its first filling touches fresh pages.
      if (size_ > 0) {
        if (auto spooled = spool(held_, size_); !spooled) return spooled;
        size_ = 0;
        continue;
      }
      return spool(p, n);  // no memory to be had at all
    }
    const std::size_t take = std::min(n, capacity_ - size_);
    std::memcpy(held_ + size_, p, take);
    size_ += take;
    p += take;
    n -= take;
  }
  return {};
}

bool Output::grow() {
  if (capacity_ >= bound_) return false;
  const std::size_t grown =
      std::min(capacity_ == 0 ? kFirstHold : capacity_ * 2, bound_);
  // Large blocks grow by remapping, without a copy.
  char* moved = static_cast<char*>(std::realloc(held_, grown));
  if (moved == nullptr) return false;
  held_ = moved;
  capacity_ = grown;
  return true;
}

gopher::Result<void> Output::spool(const char* p, std::size_t n) {
  if (spool_ < 0) {
    // Unnamed from the start where the file system allows; else named for
    // a moment. Either way it goes with the process, however it ends.
    spool_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (spool_ < 0 &&
        (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      std::string path = dir_ + "/gopher-client-XXXXXX";
      spool_ = ::mkostemp(path.data(), O_CLOEXEC);
      if (spool_ >= 0) ::unlink(path.c_str());
    }
    if (spool_ < 0)
      return gopher::Error("create spool in " + dir_ + ": " +
                           common::reason(errno));
  }
  if (const int err = writeSpool(spool_, p, n); err != 0)
    return gopher::Error("write spool in " + dir_ + ": " + common::reason(err));
  spooled_ += static_cast<off_t>(n);
  return {};
}

gopher::Result<void> Output::commit() {
  if (done_) return {};
  done_ = true;
  if (armed_) signalArmed = 0;
  if (direct_) return {};
  // A file written at its end (one that standard error shares) goes back
  // to where the commit found it, diagnostics and all, if a write fails.
  struct stat out;
  off_t end = -1;
  const int flags = ::fcntl(fd_, F_GETFL);
  const bool known = ::fstat(fd_, &out) == 0;
  if (known && S_ISREG(out.st_mode) && flags >= 0 &&
      ((flags & O_APPEND) != 0 || ::lseek(fd_, 0, SEEK_CUR) == out.st_size))
    end = out.st_size;
  // The spool holds the earlier bytes, the memory the latest.
  gopher::Result<void> copied;
  // Larger pieces in a pipe, fewer wake-ups of its reader: a spool goes
  // out as fast as the reader takes it. A pipe that cannot grow (a limit on
  // the user's pipes) is used as it is.
  if (spool_ >= 0 && known && S_ISFIFO(out.st_mode))
    (void)::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
  if (spool_ >= 0) copied = copySpool();
  if (copied && size_ > 0) copied = put(held_, size_);
  release();
  if (!copied && end >= 0 && ::ftruncate(fd_, end) == 0 &&
      (flags & O_APPEND) == 0)
    (void)::lseek(fd_, end, SEEK_SET);
  return copied;
}

gopher::Result<void> Output::put(const char* p, std::size_t n) {
  if (const int err = common::writeAll(fd_, {p, n}, common::Full::wait);
      err != 0)
    return failedWrite(err);
  return {};
}

gopher::Error Output::failedWrite(int err) const {
  return gopher::Error(gopher::ErrorKind::IO,
                       "write " + name_ + ": " + common::reason(err), err);
}

gopher::Result<void> Output::copySpool() {
  off_t at = 0;
  // Between regular files the kernel copies (or shares blocks); into a
  // pipe or a device it sends.
  while (at < spooled_) {
    const ssize_t n = ::copy_file_range(
        spool_, &at, fd_, nullptr, static_cast<std::size_t>(spooled_ - at), 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0 && errno == EAGAIN && common::awaitRoom(fd_)) continue;
    if (n == 0 || notForThesePair(errno)) break;
    return failedWrite(errno);
  }
  while (at < spooled_) {
    const std::size_t most = std::size_t{1} << 30;
    const ssize_t n =
        ::sendfile(fd_, spool_, &at,
                   std::min(static_cast<std::size_t>(spooled_ - at), most));
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0 && errno == EAGAIN && common::awaitRoom(fd_)) continue;
    if (n == 0 || notForThesePair(errno)) break;
    return failedWrite(errno);
  }
  // Neither applies (an appending file, some devices): copy through memory.
  char buf[64 << 10];
  while (at < spooled_) {
    const ssize_t n = ::pread(spool_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return gopher::Error("read spool in " + dir_ + ": " +
                           common::reason(n == 0 ? EIO : errno));
    if (auto put = this->put(buf, static_cast<std::size_t>(n)); !put)
      return put;
    at += n;
  }
  return {};
}

void Output::abandon() noexcept {
  if (done_) return;
  done_ = true;
  if (direct_ && wrote_) {
    (void)::ftruncate(fd_, start_);
    if (!append_) (void)::lseek(fd_, start_, SEEK_SET);
  }
  if (armed_) signalArmed = 0;
  release();
}

void Output::abandonOnSignals() {
  if (!direct_ || done_) return;
  signalFd = fd_;
  signalStart = start_;
  signalAppend = append_;
  signalArmed = 1;
  armed_ = true;
  const auto take = [](int sig) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
      return;
    struct sigaction take {};
    take.sa_handler = takeBackAndDie;
    sigfillset(&take.sa_mask);
    take.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &take, nullptr);
  };
  // Every signal whose default ends the process and that someone else
  // sends; the faults of the program itself (SIGSEGV and its kind) are left
  // to their defaults and to the sanitizers.
  for (int sig :
       {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
        SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT})
    take(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take(sig);
}

void Output::release() noexcept {
  std::free(held_);
  held_ = nullptr;
  size_ = capacity_ = 0;
  if (spool_ >= 0) ::close(spool_);
  spool_ = -1;
  spooled_ = 0;
}

}  // namespace client
