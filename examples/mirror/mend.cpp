/*
 * Brings a gophermap copy into line with its items' fates by reading two files in step: the menu's
 * bytes as they came and the copy made from them. The raw line names the item, the caller's
 * function gives its fate, and the copy's line is replaced only where the two disagree. This
 * relies on the copy having one line per raw line up to the lone dot. The new text goes to a
 * pending file, which is committed only if some line changed.
 */
#include "mend.h"

#include <errno.h>   // errno
#include <string.h>  // memchr
#include <unistd.h>  // read

#include <memory>  // std::unique_ptr, the line buffers

#include "../common/text.h"

namespace mirror {

namespace {

// Lines of a file one at a time, each with its line end, through a fixed
// buffer (a menu may be larger than memory should hold).
class Lines {
 public:
  // The descriptor is borrowed: nothing here closes it, so its owner must outlive this object.
  explicit Lines(int fd) : fd_(fd) {}
  // The next line, or nullopt at the end.
  gopher::Result<std::optional<std::string>> next() {
    // Gathered across reads: a line with 10 bytes at the end of one buffer and 5 at the start of
    // the next comes back whole, as 15.
    std::string line;
    for (;;) {
      if (at_ < end_) {
        const char* from = buf_ + at_;
        const void* lf = ::memchr(from, '\n', end_ - at_);
        const std::size_t n =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) +
                     1
               : end_ - at_;
        line.append(from, n);
        at_ += n;
        if (lf) return std::optional<std::string>(std::move(line));
      }
      const ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return gopher::Error(gopher::ErrorKind::IO,
                             "read a menu: " + common::reason(errno), errno);
      if (n == 0)
        return line.empty() ? std::optional<std::string>()
                            : std::optional<std::string>(std::move(line));
      at_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  char buf_[65536];
  std::size_t at_ = 0, end_ = 0;
};

std::string_view content(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

gopher::Result<bool> mendOne(Store& store, const Path& bytes, const Path& copy,
                             const Fate& fate) {
  auto raw = store.openRead(bytes);
  if (!raw) return std::move(raw).error();
  auto old = store.openRead(copy);
  if (!old) return std::move(old).error();
  // A negative descriptor counts as an absent file: nothing to mend, and no error.
  if (raw->get() < 0 || old->get() < 0) return false;
  auto out = store.create(copy);
  if (!out) return std::move(out).error();
  auto from = std::make_unique<Lines>(raw->get());
  auto was = std::make_unique<Lines>(old->get());
  bool changed = false, ended = false;
  for (;;) {
    auto g = was->next();
    if (!g) return std::move(g).error();
    if (!*g) break;
    std::string line = std::move(**g);
    if (!ended) {
      auto r = from->next();
      if (!r) return std::move(r).error();
      if (!*r) ended = true;
      const std::string_view given = *r ? content(**r) : std::string_view();
      // From the dot, or the end of the raw bytes, the rest of the copy passes through unchanged.
      if (given == ".") ended = true;
      std::optional<gopher::Item> item;
      if (!ended && given.find('\t') != std::string_view::npos)
        if (auto parsed = gopher::ParseItem(given)) item = std::move(*parsed);
      if (auto f = item ? fate(*item) : std::nullopt) {
        // Equal text means that the line points at the original; a difference is taken to mean
        // that it points at a copy.
        const bool original = content(line) == given;
        if (f->empty() && !original) {
          // The raw line's own ending is kept; a last line without one gets CRLF.
          const std::string_view end =
              std::string_view(**r).substr(given.size());
          line = std::string(given) + (end.empty() ? "\r\n" : std::string(end));
          changed = true;
        } else if (!f->empty() && original) {
          // Type '0', description "Notes" and fate "/m/n" give "0Notes", a TAB, "/m/n" and CRLF.
          line = static_cast<char>(item->Type) + item->Description + "\t" + *f +
                 "\r\n";
          changed = true;
        }
      }
    }
    if (auto w = out->write(line.data(), line.size()); !w) return w.error();
  }
  if (!changed) return false;
  if (auto c = out->commit(); !c) return c.error();
  return true;
}

}  // namespace

gopher::Result<bool> mendMenu(Store& store, const Path& bytes,
                              const std::vector<Path>& copies,
                              const Fate& fate) {
  bool changed = false;
  for (const Path& copy : copies) {
    auto one = mendOne(store, bytes, copy, fate);
    if (!one) return one;
    changed = changed || *one;
  }
  return changed;
}

}  // namespace mirror
