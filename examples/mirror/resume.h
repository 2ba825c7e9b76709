// What earlier runs did, and what this one records of each item: whether
// an item is fetched at its turn or kept as an earlier run left it (and,
// for -update, whether its server answers gopher+ attribute requests that
// tell a changed file), its line in the manifest, and at the end of a
// whole run what the server no longer lists.
#pragma once

#include <errno.h>  // ENOSPC, EDQUOT
#include <gopher/gopher.h>

#include <cstdint>      // std::uint64_t
#include <functional>   // std::function
#include <map>          // std::map
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "crawl.h"
#include "job.h"
#include "manifest.h"
#include "menu_copy.h"
#include "queue.h"
#include "scope.h"
#include "settings.h"
#include "store.h"

namespace mirror {

// How the message of an error reply begins, in the log and the manifest.
inline constexpr std::string_view kRefused =
    "the server answered with an error: ";

// A file system full: no later write would do better.
inline bool full(const gopher::Error& e) {
  return e.osError() == ENOSPC || e.osError() == EDQUOT;
}

class Resume {
 public:
  struct Hooks {
    // Fetches a request of the resume's own (a gopher+ probe) beside
    // robots.txt's.
    std::function<void(Task task)> ask;
    // A full disk: the run ends.
    std::function<void(const gopher::Error& why)> diskFull;
  };
  // `manifest` null: a dry run, which neither reads nor records.
  Resume(const Settings& settings, Store* store, Manifest* manifest,
         Tally& tally, Events& events, Scope& scope, Menus& menus, Hooks hooks)
      : settings_(settings),
        store_(store),
        manifest_(manifest),
        tally_(tally),
        events_(events),
        scope_(scope),
        menus_(menus),
        hooks_(std::move(hooks)) {}

  // What an earlier run recorded of a task's item.
  std::optional<Entry> earlier(const Task& task);
  // Records what became of an item in the manifest.
  void note(const Task& task, bool ok, std::uint64_t size, std::string digest,
            std::string message);

  // What becomes of an item at its turn: fetched, or kept as a run before
  // this one mirrored it whole (a menu unless -update, whose bytes as they
  // came are read from the state instead; a file unless -recheck, or
  // -update finds it changed), or held while its server is probed.
  Turn turnOf(Task& task);
  // Whether the server of a task held by Turn::wait is still probed.
  bool probing(const Task& task);

  // The replies to the resume's own requests: a server's probe (or ""
  // when it failed) and a known file's attributes (the same), which give
  // the file to fetch again, if it is to be.
  void plusCame(const gopher::Item& host, std::string_view reply);
  std::optional<Task> attrsCame(Task task, std::string_view reply);

  // Failures that an earlier run left pointing at the original.
  static bool pointedAway(std::string_view message);

  // After a whole run: what the server no longer lists goes, unless kept
  // with -keep-removed, and the manifest is written anew.
  void finish();

 private:
  // A file an earlier run mirrored, kept; `checked` when that was found
  // out now.
  void keep(const Entry& before, bool checked);
  // Whether a file was last checked before -recheck-older.
  bool checkedBefore(const Entry& e) const;
  // Asks a server, once, whether it answers gopher+ attribute requests:
  // the root menu's attributes, on a connection of robots.txt's.
  void askPlus(const gopher::Item& item);

  const Settings& settings_;
  Store* store_;
  Manifest* manifest_;
  Tally& tally_;
  Events& events_;
  Scope& scope_;
  Menus& menus_;
  Hooks hooks_;
  enum class Plus { unknown, asking, yes, no };
  std::map<std::string, Plus> plus_;  // by hostKey
};

}  // namespace mirror
