// gopher-client: fetches one gopher URI and prints the reply, a file's bytes
// as they are, a menu as menu text or, with -json, as JSON.
#include <errno.h>  // errno
#include <fcntl.h>  // open, fcntl
#include <gopher/gopher.h>
#include <signal.h>   // signal, SIGPIPE
#include <sys/uio.h>  // writev
#include <unistd.h>   // write

#include <cstdlib>      // std::malloc, std::realloc, std::free
#include <memory>       // std::unique_ptr
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "flags.h"

namespace {

// The root menu fetched when the command line names no single URI.
constexpr std::string_view kDefaultUri = "gopher://gopher.quux.org/";

constexpr std::size_t kReadRoom = 512;

// A fatal diagnostic: one line of the log, then the end of the run.
[[noreturn]] void fatal(std::string_view message) {
  gopher::Log(message);
  std::_Exit(1);
}

// Descriptors 0, 1 and 2 that are closed get /dev/null, before anything
// else is opened: else the connection would take one of their numbers, and
// the reply or the diagnostics would go back to the server.
void holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

// Writes every byte, continuing partial writes. A broken pipe ends the
// process by SIGPIPE; other failures are not reported.
void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void writeErr(const std::string& s) { writeAll(2, s.data(), s.size()); }

// Writes a menu's text and one line feed in one call, without regrowing a
// text that may be hundreds of megabytes to append a byte.
void writeWithLineFeed(const std::string& text) {
  char lf = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&lf, 1}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    ssize_t w = ::writev(1, next, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Step past what was written; a partial write is continued.
    while (count > 0 && static_cast<std::size_t>(w) >= next->iov_len) {
      w -= static_cast<ssize_t>(next->iov_len);
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + w;
      next->iov_len -= static_cast<std::size_t>(w);
    }
  }
}

// Reads the body to its end before anything is printed, so that a failed
// read prints nothing. The buffer grows by realloc, which moves large
// blocks by remapping rather than copying, and each read fills all the free
// room: the peak stays close to the body's size.
void printBody(gopher::Stream& body) {
  std::size_t size = 0, capacity = kReadRoom;
  Buffer buf(static_cast<char*>(std::malloc(capacity)));
  if (!buf) fatal("out of memory reading the reply");
  for (;;) {
    if (capacity - size < kReadRoom) {
      const std::size_t grown = capacity * 2;
      char* p = static_cast<char*>(std::realloc(buf.get(), grown));
      if (p == nullptr) fatal("out of memory reading the reply");
      buf.release();
      buf.reset(p);
      capacity = grown;
    }
    auto n = body.Read(buf.get() + size, capacity - size);
    if (!n) fatal(n.error().message());
    if (*n == 0) break;
    size += *n;
  }
  writeAll(1, buf.get(), size);
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  // A closed reading end of standard output ends the run by this signal.
  ::signal(SIGPIPE, SIG_DFL);

  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  bool json = false;
  client::FlagSet flags(program);
  flags.addBool("json", &json, "display gopher directory as JSON");

  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  switch (flags.parse(args)) {
    case client::FlagSet::Outcome::parsed:
      break;
    case client::FlagSet::Outcome::help:
      writeErr(flags.usage());
      return 2;
    case client::FlagSet::Outcome::error:
      writeErr(flags.message() + "\n" + flags.usage());
      return 2;
  }

  const std::string_view uri = flags.positional().size() == 1
                                   ? std::string_view(flags.positional()[0])
                                   : kDefaultUri;
  auto response = gopher::Get(uri);
  if (!response) fatal(response.error().message());

  if (response->Body) {
    printBody(*response->Body);
  } else {
    auto text =
        json ? gopher::ToJSON(response->Dir) : gopher::ToText(response->Dir);
    if (!text) fatal(text.error().message());
    writeWithLineFeed(*text);
  }
  // The run ends here. Leaving by exit skips freeing a large menu item by
  // item, and the connection behind a body goes with the process.
  std::exit(0);
}
