/*
 * Creates, reads and removes the mirror's files below one root directory, opening the directories
 * under it one name at a time without following links. `create` gives a `Pending` that writes to a
 * temporary beside its target; `commit` renames it into place, and dropping it uncommitted deletes
 * it. A table of open temporaries, guarded by a mutex, lets `abandon` delete them from another
 * thread. `lock` keeps a second run out, `sweep` clears leftover temporaries, and `unmake` removes
 * a root that `open` itself made.
 */
#include "store.h"

#include <dirent.h>         // fdopendir, readdir
#include <errno.h>          // errno
#include <fcntl.h>          // openat, O_*
#include <gopher/gopher.h>  // Quote
#include <sys/file.h>       // flock
#include <sys/stat.h>       // mkdirat
#include <unistd.h>         // close, pwrite, unlinkat, getpid

#include <algorithm>  // std::max
#include <charconv>   // std::from_chars
#include <cstdio>     // renameat

#include "../common/text.h"
#include "../common/write.h"

namespace mirror {

namespace {

gopher::Error failure(std::string_view what, const std::string& where,
                      int err) {
  // O_NOFOLLOW's ELOOP says "too many levels"; the truth is simpler.
  const std::string why =
      err == ELOOP ? "is a symbolic link, not followed" : common::reason(err);
  return gopher::Error(gopher::ErrorKind::IO,
                       std::string(what) + " " + where + ": " + why, err);
}

}  // namespace

gopher::Result<std::unique_ptr<Store>> Store::open(const std::string& dir) {
  bool made = true;
  if (::mkdir(dir.c_str(), 0755) < 0) {
    // EEXIST also stands for a plain file of that name, which O_DIRECTORY then refuses. `made`
    // stays true only for a directory created here, the one kind `unmake` may delete.
    if (errno != EEXIST) return failure("make", dir, errno);
    made = false;
  }
  // The directory itself is the user's choice, a link to one included.
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return failure("open", dir, errno);
  return std::unique_ptr<Store>(new Store(std::move(root), dir, made));
}

// Opens the directory that holds the last name, which itself is not opened: for a, b, c.txt it
// walks a, then b, and returns b. `shown` grows along the way, so that an error names the step
// that failed.
gopher::Result<Fd> Store::directoryOf(const Path& path, bool make,
                                      std::string& shown) {
  shown = shown_;
  // Each name is looked up alone in the directory before it, without
  // following a link: so only a name that leads elsewhere ("..") or that
  // is several ("a/b", "/a") could leave the directory, and none is taken.
  for (const std::string& name : path)
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return gopher::Error(gopher::ErrorKind::Invalid,
                           "refused the path " + gopher::Quote(pathText(path)) +
                               " below " + shown_ + ": " + gopher::Quote(name) +
                               " is not a name in a directory");
  if (path.empty())
    return gopher::Error(gopher::ErrorKind::Invalid,
                         "refused an empty path below " + shown_);
  Fd dir;
  int at = root_.get();
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const char* name = path[i].c_str();
    shown += '/';
    shown += path[i];
    // With `make`, a name that already exists is no error; if it is not a directory, the open
    // below fails.
    if (make && ::mkdirat(at, name, 0755) < 0 && errno != EEXIST)
      return failure("make", shown, errno);
    Fd next(
        ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // Saved first, because `fstatat` may overwrite errno.
      const int err = errno;
      struct stat st;
      // With O_DIRECTORY a link reads as "not a directory"; say which.
      if (err == ENOTDIR &&
          ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return failure("open", shown, ELOOP);
      // The system's error number goes along, since `openRead` and `remove` take ENOENT to mean
      // that there is nothing there.
      return gopher::Error(gopher::ErrorKind::IO,
                           "open " + shown + ": " + common::reason(err), err);
    }
    dir = std::move(next);
    at = dir.get();
  }
  if (dir.get() < 0) {
    // A path of one name skips the loop. The caller owns and closes what it gets, so it receives a
    // duplicate and not the store's own root descriptor.
    dir = Fd(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return failure("open", shown, errno);
  }
  shown += '/';
  shown += path.back();
  return dir;
}

gopher::Result<Pending> Store::create(const Path& path) {
  std::string shown;
  auto made = directoryOf(path, true, shown);
  if (!made) return std::move(made).error();
  Fd dir = std::move(*made);
  unsigned long id;
  std::string temp;
  // Held from the check of `abandoned_` until the temporary is in the table. Otherwise `abandon`
  // could run between the two and leave a file it never heard of.
  std::unique_lock<std::mutex> lock(mu_);
  if (abandoned_) return gopher::Error("operation canceled");
  id = next_++;
  // It lies in the target's own directory, so that `commit` can rename it without crossing file
  // systems. `temporaryName` recognises this form and has to change with it.
  temp =
      ".gopher-mirror-" + std::to_string(::getpid()) + "-" + std::to_string(id);
  Fd file(::openat(dir.get(), temp.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) return failure("create a temporary for", shown, errno);
  // The entry only borrows the directory's descriptor, which the `Pending` owns from here on. The
  // `Pending` strikes the entry before that descriptor closes.
  open_.emplace(id, Temporary{dir.get(), temp});
  lock.unlock();
  return Pending(*this, id, std::move(dir), std::move(file), std::move(temp),
                 path.back(), std::move(shown));
}

// True if the temporary was still listed. False means `abandon` has already deleted it, so the
// caller must not unlink that name again.
bool Store::strike(unsigned long id) noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  return open_.erase(id) == 1;
}

void Store::abandon() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  // From now on `create` fails. A `Pending` still being written goes on into a file without a
  // name, and its `commit` then fails at the rename.
  abandoned_ = true;
  for (const auto& [id, t] : open_) ::unlinkat(t.dir, t.name.c_str(), 0);
  open_.clear();
}

bool Store::empty() const {
  // `closedir` closes the descriptor it was given, so the root's own is not handed over. A failure
  // here answers "not empty".
  Fd dup(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
  if (dup.get() < 0) return false;
  DIR* d = ::fdopendir(dup.release());
  if (d == nullptr) return false;
  // A duplicate shares the position of the directory's descriptor.
  ::rewinddir(d);
  bool none = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // The state's directory may be there alone, made for the lock.
    if (name == kStateDir) continue;
    if (name != "." && name != "..") none = false;
  }
  ::closedir(d);
  return none;
}

gopher::Result<Fd> Store::openRead(const Path& path) {
  std::string shown;
  auto dir = directoryOf(path, false, shown);
  if (!dir) {
    // An absent directory or file is no error but a descriptor below zero, which `readState`
    // checks for.
    if (dir.error().osError() == ENOENT) return Fd();
    return std::move(dir).error();
  }
  Fd file(::openat(dir->get(), path.back().c_str(),
                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0 && errno != ENOENT) return failure("open", shown, errno);
  return file;
}

gopher::Result<std::optional<std::string>> Store::readState(
    const std::string& name) {
  auto fd = openRead(Path{std::string(kStateDir), name});
  if (!fd) return std::move(fd).error();
  // No file gives no value, while an empty file gives an empty string.
  if (fd->get() < 0) return std::optional<std::string>();
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return failure("read", shown_ + "/" + std::string(kStateDir) + "/" + name,
                     errno);
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

gopher::Result<Fd> Store::openState(const std::string& name, bool truncate) {
  const Path path{std::string(kStateDir), name};
  std::string shown;
  auto dir = directoryOf(path, true, shown);
  if (!dir) return std::move(dir).error();
  // Writes go to the end of the file: after what is there, or from the start if `truncate` emptied
  // it.
  Fd file(::openat(dir->get(), name.c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                       (truncate ? O_TRUNC : 0),
                   0644));
  if (file.get() < 0) return failure("open", shown, errno);
  return file;
}

gopher::Result<void> Store::lock() {
  const std::string state(kStateDir);
  // Remembered for `unlock`, which takes away only what this call made.
  madeState_ = ::mkdirat(root_.get(), state.c_str(), 0755) == 0;
  if (!madeState_ && errno != EEXIST)
    return failure("make", shown_ + "/" + state, errno);
  std::string shown;
  auto dir = directoryOf(Path{state, "lock"}, false, shown);
  if (!dir) return std::move(dir).error();
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  // O_EXCL first, to learn whether the lock file is new; one that exists is then opened as it is.
  Fd fd(::openat(dir->get(), "lock", kFlags | O_CREAT | O_EXCL, 0644));
  madeLock_ = fd.get() >= 0;
  if (!madeLock_ && errno == EEXIST)
    fd = Fd(::openat(dir->get(), "lock", kFlags));
  if (fd.get() < 0) return failure("open", shown, errno);
  // Does not wait. The kernel drops the lock when its holder ends, so a lock file left behind does
  // not block a later run.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
    if (errno != EWOULDBLOCK) return failure("lock", shown, errno);
    // The holder writes its number just after it takes the lock.
    char text[32] = {};
    const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
    long pid = 0;
    const auto [end, ec] =
        std::from_chars(text, text + std::max<ssize_t>(n, 0), pid);
    // The newline shows that the number was written whole. "1234\n" names process 1234, while "12"
    // stops at the buffer's zero byte and reads as "another process".
    const bool known = ec == std::errc() && pid > 0 && *end == '\n';
    return gopher::Error(gopher::ErrorKind::Invalid,
                         shown_ + " is in use by " +
                             (known ? "process " + std::to_string(pid)
                                    : std::string("another process")));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, or "99\n" written over "12345\n" would leave "45\n" behind it.
  if (::ftruncate(fd.get(), 0) < 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) !=
          static_cast<ssize_t>(pid.size()))
    return failure("write", shown, errno);
  // The lock lasts as long as this descriptor stays open.
  lock_ = std::move(fd);
  return {};
}

void Store::unlock() noexcept {
  if (lock_.get() < 0) return;
  const std::string state(kStateDir);
  Fd dir(::openat(root_.get(), state.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (madeLock_ && dir.get() >= 0) ::unlinkat(dir.get(), "lock", 0);
  // Removing a directory fails while anything is in it, so state files written during the run keep
  // it in place.
  if (madeState_) ::unlinkat(root_.get(), state.c_str(), AT_REMOVEDIR);
  lock_ = Fd();
}

gopher::Result<void> Store::remove(const Path& path) {
  if (path.empty()) return {};
  std::string shown;
  auto dir = directoryOf(path, false, shown);
  if (!dir) {
    if (dir.error().osError() == ENOENT) return {};
    return std::move(dir).error();
  }
  if (::unlinkat(dir->get(), path.back().c_str(), 0) < 0 && errno != ENOENT)
    return failure("remove", shown, errno);
  // Directories left empty go too, from the innermost up.
  for (std::size_t n = path.size() - 1; n > 0; --n) {
    // For a/b/c this removes b, then a, and never the root. A directory that still holds something
    // refuses, which ends the climb.
    const Path up(path.begin(), path.begin() + static_cast<long>(n));
    std::string s;
    auto parent = directoryOf(up, false, s);
    if (!parent) break;
    if (::unlinkat(parent->get(), up.back().c_str(), AT_REMOVEDIR) < 0) break;
  }
  return {};
}

namespace {

// Removes what is below the directory `at`, without following links.
void emptyOut(int at) noexcept {
  Fd dup(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  if (dup.get() < 0) return;
  DIR* d = ::fdopendir(dup.release());
  if (d == nullptr) return;
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Tried on every entry: files go, and a link goes itself without its target being touched. A
    // directory refuses and is emptied first.
    if (::unlinkat(at, e->d_name, 0) == 0) continue;
    Fd sub(::openat(at, e->d_name,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) continue;
    emptyOut(sub.get());
    ::unlinkat(at, e->d_name, AT_REMOVEDIR);
  }
  ::closedir(d);
}

}  // namespace

namespace {

// A temporary's name as Store::create makes it: the prefix, the run's
// process ID, "-" and a number.
bool temporaryName(std::string_view name) {
  constexpr std::string_view kPrefix = ".gopher-mirror-";
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  name.remove_prefix(kPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size())
    return false;
  // ".gopher-mirror-812-3" leaves "812-3", which passes. "812-" and "-3" failed above, and a
  // second dash fails here as it is no digit.
  for (std::size_t i = 0; i < name.size(); ++i)
    if (i != dash && (name[i] < '0' || name[i] > '9')) return false;
  return true;
}

void sweepBelow(int at, Store::Swept& swept) noexcept {
  Fd dup(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  if (dup.get() < 0) return;
  DIR* d = ::fdopendir(dup.release());
  if (d == nullptr) return;
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // The size has to be read before the file is unlinked. Links are not followed, so one that
    // bears a temporary's name is left alone.
    if (::fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
    if (S_ISREG(st.st_mode) && temporaryName(name)) {
      if (::unlinkat(at, e->d_name, 0) == 0) {
        ++swept.files;
        swept.bytes += static_cast<std::uint64_t>(st.st_size);
      }
    } else if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(at, e->d_name,
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0) sweepBelow(sub.get(), swept);
    }
  }
  ::closedir(d);
}

}  // namespace

// The process ID in a name is not compared with any, so temporaries of a running process would go
// too. Call it with the lock held and before the first `create`.
Store::Swept Store::sweep() noexcept {
  Swept swept;
  sweepBelow(root_.get(), swept);
  return swept;
}

void Store::unmake() noexcept {
  if (!made_) return;
  // Comes first, so that no new temporary appears while the directory is being emptied.
  abandon();
  emptyOut(root_.get());
  ::rmdir(shown_.c_str());
}

Pending::Pending(Store& store, unsigned long id, Fd dir, Fd file,
                 std::string temp, std::string name, std::string shown)
    : store_(&store),
      id_(id),
      dir_(std::move(dir)),
      file_(std::move(file)),
      temp_(std::move(temp)),
      name_(std::move(name)),
      shown_(std::move(shown)) {}

Pending::Pending(Pending&& o) noexcept
    : store_(o.store_),
      id_(o.id_),
      dir_(std::move(o.dir_)),
      file_(std::move(o.file_)),
      temp_(std::move(o.temp_)),
      name_(std::move(o.name_)),
      shown_(std::move(o.shown_)) {
  // Without this the moved-from object's destructor would strike the entry and delete the
  // temporary its successor is writing.
  o.store_ = nullptr;
}

Pending::~Pending() {
  if (store_ != nullptr && store_->strike(id_))
    ::unlinkat(dir_.get(), temp_.c_str(), 0);
}

gopher::Result<void> Pending::write(const char* data, std::size_t n) {
  if (const int err = common::writeAll(file_.get(), {data, n}))
    return failure("write", shown_, err);
  return {};
}

gopher::Result<void> Pending::commit() {
  // A file system may report a failed write only when the file closes.
  if (::close(file_.release()) < 0) return failure("write", shown_, errno);
  // The rename replaces an older copy in one step, so a reader finds the old file or the whole new
  // one. If it fails, `store_` is still set and the destructor deletes the temporary.
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), name_.c_str()) < 0)
    return failure("rename into", shown_, errno);
  // The temporary's name is gone by now. Striking it and clearing `store_` leave the destructor
  // nothing to do, and mean that `commit` can succeed once at most.
  store_->strike(id_);
  store_ = nullptr;
  return {};
}

}  // namespace mirror
