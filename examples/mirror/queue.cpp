/*
 * Keeps tasks in first-in, first-out order across two stores: a deque in memory and, behind it, a
 * file read from read_ and appended to at written_. A push goes to memory until the bound would be
 * passed, then to the file until that is drained. A pop takes from memory and refills it from the
 * file only once it is empty, so whatever is in memory is older than whatever is in the file.
 * Nothing here locks, so calls must not overlap.
 */
#include "queue.h"

#include <errno.h>   // errno
#include <fcntl.h>   // open, O_TMPFILE
#include <stdlib.h>  // mkstemp
#include <string.h>  // strerror, memcpy
#include <unistd.h>  // pread, pwrite, ftruncate, unlink

namespace mirror {

namespace {

gopher::Error failure(const std::string& what, int err) {
  return gopher::Error(gopher::ErrorKind::IO,
                       "queue file: " + what + ": " + ::strerror(err), err);
}

// Least significant byte first, always 8 bytes, whatever the machine's own order; refill() decodes
// the same way.
void putNumber(std::string& out, std::uint64_t n) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(n >> (8 * i));
  out.append(b, 8);
}

void putText(std::string& out, const std::string& s) {
  putNumber(out, s.size());
  out += s;
}

}  // namespace

// An estimate from sizes, not capacities, so that a task costs the same when pop() subtracts it as
// when it was added, even after moves or a trip through the file.
std::size_t Queue::cost(const Task& task) {
  std::size_t n =
      sizeof(Task) + task.item.Selector.size() + task.item.Host.size();
  for (const std::string& name : task.path)
    n += sizeof(std::string) + name.size();
  return n;
}

// With a bound of 1000 and 900 held, a task costing 200 is spilled; one costing 50 right after it
// is spilled too, though it would fit, or it would overtake the first.
gopher::Result<void> Queue::push(Task task) {
  // Once items wait in the file, later ones go after them.
  if (read_ < written_ || held_ + cost(task) > bound_) return spill(task);
  // Counted before the move, which may empty the strings that cost() measures.
  held_ += cost(task);
  memory_.push_back(std::move(task));
  return {};
}

// Appends one record: an 8-byte length, then the menu and type bytes, depth, port, host, selector
// and path names. The other fields of Task are not written and come back with their defaults, so a
// new field that must survive has to be added both here and in refill(), in the same order.
gopher::Result<void> Queue::spill(const Task& task) {
  if (file_.get() < 0) {
    int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      char name[] = "/tmp/gopher-mirror-queue-XXXXXX";
      fd = ::mkstemp(name);
      // The open descriptor keeps the file alive without its name, and nothing is left behind when
      // the process ends.
      if (fd >= 0) ::unlink(name);
    }
    if (fd < 0) return failure("make", errno);
    file_ = Fd(fd);
  }
  std::string record;
  record += task.menu ? 'm' : 'f';
  record += static_cast<char>(task.item.Type);
  putNumber(record, static_cast<std::uint64_t>(task.depth));
  putNumber(record, static_cast<std::uint64_t>(task.item.Port));
  putText(record, task.item.Host);
  putText(record, task.item.Selector);
  putNumber(record, task.path.size());
  for (const std::string& name : task.path) putText(record, name);
  std::string framed;
  putNumber(framed, record.size());
  framed += record;
  for (std::size_t at = 0; at < framed.size();) {
    const ssize_t w =
        ::pwrite(file_.get(), framed.data() + at, framed.size() - at,
                 static_cast<off_t>(written_ + at));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return failure("write", errno);
    at += static_cast<std::size_t>(w);
  }
  // Moved only after the whole record is written: a failed write leaves written_ where it was, and
  // the next spill overwrites the partial bytes.
  written_ += framed.size();
  ++spilled_;
  return {};
}

gopher::Result<void> Queue::refill() {
  std::string buf;
  const auto readAt = [&](std::uint64_t at,
                          std::size_t n) -> gopher::Result<void> {
    buf.resize(n);
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::pread(file_.get(), buf.data() + got, n - got,
                                static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      // A read of 0 means the file ended inside a record; it sets no errno, so EIO stands in.
      if (r <= 0) return failure("read", r < 0 ? errno : EIO);
      got += static_cast<std::size_t>(r);
    }
    return {};
  };
  // Half the bound at a time, so that pushes in between stay in order.
  while (read_ < written_ && held_ < bound_ / 2) {
    if (auto r = readAt(read_, 8); !r) return r;
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i)
      size |= static_cast<std::uint64_t>(static_cast<unsigned char>(buf[i]))
              << (8 * i);
    if (auto r = readAt(read_ + 8, size); !r) return r;
    // Advanced only after both reads succeed, so a failed read leaves the record in the queue.
    read_ += 8 + size;
    std::string_view rec = buf;
    // Each call consumes its bytes from the front of rec, so the calls below must keep the order
    // in which spill() wrote the fields.
    const auto number = [&] {
      std::uint64_t n = 0;
      for (int i = 0; i < 8; ++i)
        n |= static_cast<std::uint64_t>(static_cast<unsigned char>(rec[i]))
             << (8 * i);
      rec.remove_prefix(8);
      return n;
    };
    const auto text = [&] {
      const std::uint64_t n = number();
      // A copy, since rec only views buf, which the next record overwrites.
      std::string s(rec.substr(0, n));
      rec.remove_prefix(n);
      return s;
    };
    Task task;
    task.menu = rec[0] == 'm';
    task.item.Type = gopher::ItemType{static_cast<std::uint8_t>(rec[1])};
    rec.remove_prefix(2);
    task.depth = static_cast<long long>(number());
    task.item.Port = static_cast<std::int64_t>(number());
    task.item.Host = text();
    task.item.Selector = text();
    const std::uint64_t names = number();
    for (std::uint64_t i = 0; i < names; ++i) task.path.push_back(text());
    held_ += cost(task);
    memory_.push_back(std::move(task));
  }
  if (read_ == written_ && file_.get() >= 0) {
    // All back: the file starts over.
    if (::ftruncate(file_.get(), 0) < 0) return failure("truncate", errno);
    read_ = written_ = 0;
  }
  return {};
}

gopher::Result<std::optional<Task>> Queue::pop() {
  if (memory_.empty() && read_ < written_)
    if (auto r = refill(); !r) return std::move(r).error();
  if (memory_.empty()) return std::optional<Task>();
  Task task = std::move(memory_.front());
  memory_.pop_front();
  held_ -= cost(task);
  return std::optional<Task>(std::move(task));
}

void Queue::clear() {
  memory_.clear();
  held_ = 0;
  // With both offsets at 0 the old bytes are out of reach, so a failed truncation below does no
  // harm and its result is dropped. The file stays open for later spills, and spilled_ keeps its
  // total.
  read_ = written_ = 0;
  if (file_.get() >= 0) (void)!::ftruncate(file_.get(), 0);
}

}  // namespace mirror
