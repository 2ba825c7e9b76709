// The client's standard output, committed only on success: after a failed
// run nothing of it remains, however much of the reply had arrived.
//
//   client::Output out({.fd = 1, .errFd = 2, .spoolDir = spoolDirectory()});
//   while (...) if (auto w = out.write(bytes); !w) return fail(w);
//   if (auto c = out.commit(); !c) return fail(c);   // on failure: abandon()
//
// A regular file positioned at its end (what > and >> give) is written
// straight away and, when the run fails, truncated back to the length it
// had. Anything else (a pipe, a terminal, a file in mid-position, or a file
// that standard error shares, whose diagnostics must stay ahead of the
// output) is held: up to memoryBound bytes in memory, the rest in an
// unlinked spool file, copied out by the kernel on commit. Memory stays
// bounded whatever the size of the reply.
#pragma once

#include <gopher/result.h>  // gopher::Result, the errors of a spool
#include <sys/types.h>      // off_t

#include <cstddef>      // std::size_t
#include <string>       // std::string, the spool's folder
#include <string_view>  // std::string_view, what is written

namespace client {

// What is held in memory; beyond it, the output goes to the spool file in
// pieces of this size, and the same memory is filled again. Most menus and
// small files never reach the spool. Small enough to stay in the
// processor's cache, which makes a large reply faster to spool than it
// would be to hold in fresh memory of its own size.
inline constexpr std::size_t kMemoryBound = std::size_t{1} << 20;

// $TMPDIR, or /tmp when it is unset or empty.
std::string spoolDirectory();

class Output {
 public:
  struct Options {
    int fd = 1;     // where the output goes
    int errFd = 2;  // where diagnostics go, kept ahead of the output
    std::string name = "/dev/stdout";  // the output, in messages
    std::string spoolDir = "/tmp";
    std::size_t memoryBound = kMemoryBound;
  };

  explicit Output(Options options);
  // Abandons whatever was not committed.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Whether bytes go straight into the file rather than being held.
  bool direct() const noexcept { return direct_; }

  // Appends bytes to the output. Fails when a direct write fails
  // ("write /dev/stdout: no space left on device"), or when held bytes
  // cannot be spooled: "create spool in /tmp: read-only file system",
  // "write spool in /tmp: no space left on device". A broken pipe ends the
  // process by SIGPIPE. After a failure, abandon.
  gopher::Result<void> write(std::string_view bytes);

  // Puts everything held on the output. Fails when a write to the output
  // fails, as write does (a file written at its end then goes back to the
  // length the commit found), or when the spool cannot be read back
  // ("read spool in /tmp: input/output error"); abandon then.
  gopher::Result<void> commit();

  // Takes back everything written: a file gets back its length (and, when
  // not appending, its position); held bytes are dropped. Idempotent.
  void abandon() noexcept;

  // From now until commit or abandon, SIGHUP, SIGINT, SIGTERM and SIGPIPE
  // (from a closed standard error) first take back a direct output, then
  // end the process as they would have. Signals that were ignored stay
  // ignored. For one Output of a process, its standard output.
  void abandonOnSignals();

 private:
  bool grow();
  gopher::Result<void> spool(const char* p, std::size_t n);
  gopher::Result<void> copySpool();
  gopher::Result<void> put(const char* p, std::size_t n);
  gopher::Error failedWrite(int err) const;
  void release() noexcept;

  int fd_;
  std::string name_;
  std::string dir_;
  std::size_t bound_;
  bool direct_ = false;
  bool append_ = false;  // the file's description appends (>>)
  bool wrote_ = false;   // something went straight into the file
  bool armed_ = false;   // the signal handlers take this one back
  bool done_ = false;    // committed or abandoned
  off_t start_ = 0;      // the file's length before the run
  char* held_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
  int spool_ = -1;
  off_t spooled_ = 0;
};

}  // namespace client
