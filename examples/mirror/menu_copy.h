// A menu's copy: each line as it came, but for the items the mirror
// copies, which point at their copies, and gophermap directives, which
// become information lines; and the run's menus as a whole, whose copies
// are mended once the fates of the items they name are known.
#pragma once

#include <gopher/gopher.h>

#include <cstdint>      // std::uint64_t
#include <optional>     // std::optional
#include <set>          // std::set
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <utility>      // std::pair
#include <vector>       // std::vector

#include "crawl.h"
#include "db.h"
#include "digest.h"
#include "fetch.h"
#include "queue.h"
#include "reply.h"
#include "scope.h"
#include "state.h"
#include "store.h"

namespace mirror {

// A menu's reply, read line by line as it comes, by the library's line
// search: every line, as the copy keeps every line, and a line too long
// for a menu ends it as an error, as it ends a menu the library reads.
class MenuCopy final : public Sink {
 public:
  // `outs`: the copies to write (none in a dry run); `raw`: the bytes as
  // they came, kept for a later run.
  MenuCopy(Scope& scope, Events& events, const Settings& settings,
           const Task& task, std::vector<Pending> outs,
           std::optional<Pending> raw);
  std::string digest() { return digest_.finish(); }
  std::uint64_t size() const { return size_; }
  gopher::Result<void> data(std::string_view bytes) override;
  // After the last byte: the last line, if it had no LF.
  gopher::Result<void> end();
  gopher::Result<void> commit();
  // The bytes as they came alone, for a copy written again from them.
  gopher::Result<void> commitRaw() {
    return raw_ ? raw_->commit() : gopher::Result<void>();
  }
  // The hosts (by key) whose robots.txt decides lines of this menu, not
  // there when they were read.
  const std::set<std::string>& heldFor() const { return heldFor_; }
  // Its malformed lines are not logged (again).
  bool quiet = false;
  // Logs its malformed lines, once the menu has come whole: a try cut
  // short and tried again, or a reply that is an error, logs none.
  void tell();
  // A menu without one item, but with an error line or a line that is no
  // menu line at all ("Error: File or directory not found!").
  std::optional<std::string> errorReply() const {
    if (items_ || !error_) return std::nullopt;
    return firstError_;
  }
  // Below the start, only an error menu or a server's not-found page is.
  std::optional<std::string> errorPage() const { return check_.error(); }
  // The start menu's lines, counted for the alias warning.
  const Aliases& aliases() const { return aliases_; }

 private:
  gopher::Result<void> line(std::string_view raw);
  gopher::Result<void> flush();

  Scope& scope_;
  Events& events_;
  const std::uint64_t maxMenu_;
  const Task& task_;
  std::vector<Pending> outs_;
  std::optional<Pending> raw_;  // the bytes as they came, for a later run
  Digest digest_;
  std::uint64_t size_ = 0;
  gopher::MenuLines lines_;
  std::string text_;
  std::set<std::string> heldFor_;
  bool ended_ = false, items_ = false, error_ = false;
  Aliases aliases_;
  std::uint64_t lineNumber_ = 0;
  std::string firstError_;
  ErrorReply check_;
  std::vector<std::pair<std::string, gopher::Error>> refusedLines_;
  std::uint64_t moreRefused_ = 0;
};

// The run's menus: where their copies go, their bytes as they came, and
// those copied this run, mended at its end.
class Menus {
 public:
  Menus(const Settings& settings, Store* store, Events& events)
      : settings_(settings), store_(store), events_(events) {}
  // This run's menus and the fates of the items they name, in `db`.
  void open(Db& db);

  // A menu's gophermap, and the root's too for a start menu elsewhere.
  gopher::Result<std::vector<Pending>> outputs(const Task& task);
  // A menu's bytes as they came, from the state, through `copy`.
  gopher::Result<void> replay(const Task& task, MenuCopy& copy);
  // A menu of this run, to mend once the fates are known.
  void copied(const Task& task);

  // An item whose lines in this run's menus point at the original after
  // all (an error reply, a file left out), or at its copy (`served`) where
  // an earlier run left them pointing at the original.
  void pointAway(const std::string& key) { fates_->set(key, ""); }
  void pointAt(const std::string& key, const std::string& served) {
    fates_->set(key, served);
  }
  // Each menu of this run written again where the fate of an item it
  // names turned out otherwise than its line says.
  void mend(const Scope& scope);

 private:
  const Settings& settings_;
  Store* store_;
  Events& events_;
  Db* db_ = nullptr;
  std::optional<Statement> add_;  // this run's menus, to mend
  std::optional<Fates> fates_;
};

// The key of a task's item in the manifest.
std::string keyOf(const Task& task);

}  // namespace mirror
