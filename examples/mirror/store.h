// The mirror's directory on disk. Every name below it is reached by openat
// from the directory's own descriptor, one name at a time and never through
// a symbolic link, and every file is written under a temporary name and
// renamed into place once whole: nothing a server sends can write outside
// the directory, and no half-written file ever has its real name.
#pragma once

#include <gopher/result.h>

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <map>          // std::map, the temporaries still open
#include <memory>       // std::unique_ptr
#include <mutex>        // std::mutex
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "../common/fd.h"
#include "layout.h"

namespace mirror {

// The mirror's own directory below DIR, for its state and its lock: a dot
// name, which servers do not hand out and no selector's copy takes.
inline constexpr std::string_view kStateDir = ".gopher-mirror";

// The programs' descriptor guard, as the mirror names it.
using Fd = common::Fd;

class Store;

// A file being written in its directory under a temporary name (a dot
// file, which servers do not hand out). commit() renames it to its real
// name; destroyed uncommitted, it is removed.
class Pending {
 public:
  Pending(Pending&&) noexcept;
  Pending& operator=(Pending&&) = delete;
  ~Pending();

  [[nodiscard]] gopher::Result<void> write(const char* data, std::size_t n);
  [[nodiscard]] gopher::Result<void> commit();

 private:
  friend class Store;
  Pending(Store& store, unsigned long id, Fd dir, Fd file, std::string temp,
          std::string name, std::string shown);

  Store* store_;
  unsigned long id_;
  Fd dir_, file_;
  std::string temp_, name_;
  std::string shown_;  // the real name below the directory, for messages
};

class Store {
 public:
  // Opens the directory, making it (not its parents) when it is missing.
  static gopher::Result<std::unique_ptr<Store>> open(const std::string& dir);

  // A new file that will be `path` below the directory. The directories
  // on the way are made where missing; one that is something else, a
  // symbolic link included, is refused.
  [[nodiscard]] gopher::Result<Pending> create(const Path& path);

  // Removes every temporary still open and refuses new ones: for a run
  // that ends before its writers have finished.
  void abandon() noexcept;

  // What sweep() removed.
  struct Swept {
    std::uint64_t files = 0, bytes = 0;
  };
  // Removes the temporaries a run that was killed left anywhere below the
  // directory: regular files named as create() names them, nothing else
  // (no link is followed or removed). For the start of a run, before any
  // temporary of its own.
  Swept sweep() noexcept;

  // The directory as given, for messages.
  const std::string& shown() const noexcept { return shown_; }
  // Whether the directory holds nothing, or nothing but the state's
  // directory.
  bool empty() const;
  // A file below the directory opened for reading, reached as create()
  // reaches it; an Fd of -1 when it is not there.
  [[nodiscard]] gopher::Result<Fd> openRead(const Path& path);
  // The whole of DIR/.gopher-mirror/<name>, or nullopt when it is not there.
  [[nodiscard]] gopher::Result<std::optional<std::string>> readState(
      const std::string& name);
  // DIR/.gopher-mirror/<name> opened for appending, made if missing and
  // emptied when `truncate`.
  [[nodiscard]] gopher::Result<Fd> openState(const std::string& name,
                                             bool truncate);
  // Removes a file below the directory, then each directory on its way up
  // that it leaves empty. A path that is not there is no error.
  [[nodiscard]] gopher::Result<void> remove(const Path& path);

  // Takes the lock of DIR/.gopher-mirror/lock for as long as the store
  // lives, or fails at once (Invalid) while another process holds it:
  // "DIR is in use by process N". The lock goes with its holder's last
  // descriptor, so a run that was killed leaves none behind.
  [[nodiscard]] gopher::Result<void> lock();
  // Gives the lock up, removing the lock file and the state's directory
  // if lock() made them: for a run refused before it began.
  void unlock() noexcept;

  // Whether open() made the directory.
  bool made() const noexcept { return made_; }
  // Removes the directory and all below it, when open() made it: for a
  // run that mirrored nothing.
  void unmake() noexcept;

 private:
  friend class Pending;
  Store(Fd root, std::string shown, bool made)
      : root_(std::move(root)), shown_(std::move(shown)), made_(made) {}
  // The directory holding path's last name, reached name by name; with
  // `make`, the missing ones are made.
  gopher::Result<Fd> directoryOf(const Path& path, bool make,
                                 std::string& shown);
  // Forgets a temporary; false when abandon() has removed it already.
  bool strike(unsigned long id) noexcept;

  Fd root_;
  Fd lock_;
  bool madeState_ = false, madeLock_ = false;  // by lock()
  std::string shown_;  // the directory as given, for messages
  bool made_ = false;
  std::mutex mu_;
  unsigned long next_ = 0;
  struct Temporary {
    int dir;
    std::string name;
  };
  std::map<unsigned long, Temporary> open_;
  bool abandoned_ = false;
};

}  // namespace mirror
