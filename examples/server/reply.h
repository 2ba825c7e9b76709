// What gopher-serve answers to a selector, as a reply that a non-blocking
// connection sends piece by piece: prepared bytes, a file's bytes by
// sendfile, or a big gophermap streamed with its placeholders replaced.
#pragma once

#include <sys/types.h>  // off_t

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace serve {

// A gophermap as it goes out: @HOST@ and @PORT@ replaced, then the "."
// line. A read without a '@' goes out as it is on disk (by sendfile); one
// with goes through a buffer that takes the replacements. A placeholder
// may be cut by the end of a read: the bytes from a '@' that could still
// begin one wait for the next read.
class MenuStream {
 public:
  MenuStream(int fd, std::string_view host, std::string_view port)
      : fd_(fd), host_(host), port_(port) {}
  MenuStream(const MenuStream&) = delete;
  MenuStream& operator=(const MenuStream&) = delete;
  ~MenuStream();

  // One read's worth: bytes to send first (in `out`, replaced), then the
  // file's bytes [from, to) that need no change. False once the "." line
  // has been put in `out`: nothing follows.
  bool Next(std::string& out, off_t& from, off_t& to);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string_view host_, port_;
  std::unique_ptr<char[]> buf_;
  std::size_t held_ = 0;  // bytes kept from the last read
  off_t next_ = 0;        // the file offset just past the bytes read
  bool done_ = false;
};

// A reply in the order it goes out: `bytes` (kept alive by `prepared`, or
// in the connection's own buffer), then the file `file` from `from` to its
// end (or to `to` when set), then what `menu` makes.
struct Reply {
  std::shared_ptr<const std::string> prepared;
  std::string own;
  int file = -1;  // owned: closed with the reply
  off_t from = 0, to = -1;
  std::unique_ptr<MenuStream> menu;

  Reply() = default;
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();
};

// Answers selectors for one folder, nothing outside it: every path is
// opened beneath the folder's descriptor, so that no "..", symbolic link
// or rename leads out of it. Each thread has one: its cache of prepared
// menus needs no lock.
class Site {
 public:
  // `rootFd` is the folder `root` open (O_PATH will do), and outlives the
  // site.
  Site(int rootFd, std::filesystem::path root, std::string host,
       std::string port)
      : rootFd_(rootFd),
        root_(std::move(root)),
        host_(std::move(host)),
        port_(std::move(port)) {}
  Reply Answer(std::string_view selector);

 private:
  struct Cached {
    std::uint64_t ino, size;
    std::int64_t mtime;
    std::shared_ptr<const std::string> reply;
  };
  Reply menu(int fd, const std::string& key);
  std::string search(std::string_view query);

  int rootFd_;
  std::filesystem::path root_;
  std::string host_, port_;
  std::unordered_map<std::string, Cached> menus_;
  std::size_t cachedBytes_ = 0;
};

}  // namespace serve
