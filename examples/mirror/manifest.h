// The mirror's state in DIR/.gopher-mirror/ (a dot name, which servers do
// not hand out): the manifest, a journal of one line per item fetched or
// tried (selector, path, type, size, digest, when, outcome; the last line
// of an item holds), the bytes of every menu as they came (so that a run
// resumed goes on from them without fetching them again), the queue
// that does not fit in memory, and the run's database ("state").
//
// The manifest is the durable record, and the database a scratch copy of
// it that a run builds at its start, indexed by key, so that its entries
// are looked up on disk rather than held: one line appended at once per
// item is what a kill -9 cannot tear, and what a mirror of any earlier
// version already holds, so no migration is needed.
//
// A manifest line is TAB-separated fields, each with '%', TAB, CR, LF and
// the other control bytes percent-encoded:
//   m|f  host  port  selector  path  type  size  digest  when  ok|failed
//   message  checked  stamp
// its first line "gopher-mirror manifest 1" and the start's URI.
#pragma once

#include <gopher/gopher.h>

#include <cstdint>      // std::uint64_t
#include <functional>   // std::function
#include <memory>       // std::unique_ptr
#include <mutex>        // std::mutex
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "db.h"
#include "layout.h"
#include "store.h"

namespace mirror {

struct Entry {
  bool menu = false;
  std::string host;
  std::int64_t port = 0;
  std::string selector;
  Path path;
  char type = '0';
  std::uint64_t size = 0;
  std::string digest;  // "sha1:..."
  std::string when;    // UTC, "2026-12-22T08:30:00Z"
  bool ok = false;
  std::string message;  // why it failed
  // When it was last fetched or found unchanged (UTC, as `when`), and its
  // gopher+ modification date and size as the server gave them, if it did.
  std::string checked, stamp;

  std::string key() const;
};

// The key of an item in the manifest.
std::string entryKey(bool menu, std::string_view host, std::int64_t port,
                     std::string_view selector);

class Manifest {
 public:
  // Reads the state of the mirror in `store`'s directory, if any, into the
  // run's database (DIR/.gopher-mirror/state, made afresh). A directory
  // that holds anything but a mirror of `start` is refused (Invalid),
  // unless `force`, which starts the state afresh.
  static gopher::Result<std::unique_ptr<Manifest>> open(
      Store& store, const std::string& start, bool force);

  // The run's database, which holds the entries.
  Db& db() { return *db_; }

  // The entries of earlier runs, in the order they were first written
  // (those forgotten since included).
  void forEachEarlier(const std::function<void(const Entry&)>& each);
  std::optional<Entry> find(const std::string& key);
  // Passes over an earlier entry from now on, as if it had never been
  // written: neither kept, nor removed, nor written again by compact().
  void forget(const std::string& key);
  // Why the lines read were passed over, one message each.
  const std::vector<std::string>& refused() const { return refused_; }

  // Appends an entry to the journal, at once.
  [[nodiscard]] gopher::Result<void> record(const Entry& entry);

  // Where a menu's bytes are kept.
  static Path menuBytes(const std::string& key);

  // After a run that ended by itself: rewrites the manifest with the
  // entries recorded in this run and, where `keep` says so, earlier ones.
  [[nodiscard]] gopher::Result<void> compact(
      const std::function<bool(const Entry&)>& keep);

  // The current time as entries stamp it.
  static std::string now();
  // A time as entries stamp it, in seconds since 1970; nullopt when it
  // does not read.
  static std::optional<long long> seconds(std::string_view stamp);

 private:
  Manifest(Store& store, std::string start, std::unique_ptr<Db> db);
  gopher::Result<void> load(const Fd& file);
  gopher::Result<void> openJournal(bool fresh);

  Store& store_;
  std::string start_;
  std::unique_ptr<Db> db_;
  std::vector<std::string> refused_;
  std::mutex mu_;
  Fd journal_;
  // On the entries in the database: earlier runs' (with those forgotten
  // marked gone) and this run's, the last line of a key, as written.
  Statement addEarlier_, findEarlier_, forget_, allEarlier_, addNow_,
      keptEarlier_, allNow_;
};

}  // namespace mirror
