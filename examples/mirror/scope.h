// What the crawl takes in. Of each menu line's item: whether it is copied
// (on the start's server, or a spanned one, within the scope flags and
// the caps, and allowed by its server's robots.txt), where its copy goes,
// and where the copy's menu line points. Nothing on a server is taken
// before its robots.txt has come or failed: what its menus name waits.
#pragma once

#include <gopher/gopher.h>

#include <cstdint>      // std::uint64_t
#include <functional>   // std::function
#include <map>          // std::map
#include <optional>     // std::optional
#include <set>          // std::set
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "crawl.h"
#include "db.h"
#include "layout.h"
#include "robots.h"
#include "settings.h"
#include "state.h"

namespace mirror {

// How the log and the manifest say a file was left out for -max-bytes.
inline constexpr std::string_view kOverBudget = "over -max-bytes ";

// Host names compare without regard to case, and an IPv6 literal with
// or without its brackets.
bool sameHost(std::string_view a, std::string_view b);

// Type bytes that a gophermap reads as its own directives, not as items.
bool directive(char type);

// An item as the log names it: its URI, or its parts.
std::string describeItem(const gopher::Item& item);

// A server as the crawl's maps key it.
std::string hostKey(const gopher::Item& item);

// What becomes of a menu line's item.
enum class Kind { keep, menu, file, info };
Kind kindOf(const gopher::Item& item, const gopher::Item& start, bool span);

// What becomes of a menu line's item: `copied` when it is taken into the
// crawl and its line points at its copy by `served`.
struct Taken {
  bool copied = false;
  std::string served;
  // Held until this host's robots.txt has come: the line is written
  // again then.
  std::string heldFor;
};

// Of the start menu's items: how many name its own server, and which
// other hosts on its port, on how many lines (the first few by number,
// from 1).
struct Aliases {
  std::uint64_t ownServer = 0;
  struct Lines {
    std::uint64_t count = 0;
    std::vector<std::uint64_t> first;
  };
  std::map<std::string, Lines> otherHosts;
};

class Scope {
 public:
  // What the scope asks of the rest of the crawl.
  struct Hooks {
    // Takes a new item into the queue.
    std::function<void(const gopher::Item& item, Path path, bool menu,
                       long long depth)>
        offer;
    // Whether the bytes stored and on their way have reached -max-bytes.
    std::function<bool()> overBudget;
    // Fetches a server's robots.txt (an item of type FILE).
    std::function<void(gopher::Item robots)> askRobots;
  };
  // What waited for a server's robots.txt: the start, or an item a menu
  // names (type, selector, host and port).
  struct Waiting {
    gopher::Item item;
    long long depth;
    bool start;
  };

  Scope(const Settings& settings, Tally& tally, Events& events, Hooks hooks)
      : settings_(settings),
        tally_(tally),
        events_(events),
        hooks_(std::move(hooks)) {}

  // The seen set and the layout, in the run's database.
  void open(Db& db) {
    seen_.emplace(db);
    layout_.emplace(namesIn(db));
  }
  Layout& layout() { return *layout_; }
  // Whether `key` is new, and takes it.
  bool fresh(std::string_view key) { return seen_->insert(key); }

  // Takes a menu line's item into the crawl when it is copied, and says
  // whether its line points at the copy.
  Taken take(const gopher::Item& item, long long depth);
  // Why a copy's menu line cannot point at the copy `served`, if it cannot.
  static std::string unservable(const gopher::Item& item,
                                const std::string& served);
  // Another name of the start's server (-alias) as the start's.
  gopher::Item unaliased(const gopher::Item& item) const;

  // Holds an item (the start, or one a menu names) until its host's
  // robots.txt has come or failed, asking for it the first time.
  void hold(const gopher::Item& item, long long depth, bool start);
  // A host's robots.txt came, or could not be had (nothing there is
  // fetched): what waited for it, to take now.
  std::vector<Waiting> robotsCame(const gopher::Item& host,
                                  const gopher::Result<Robots>& got);
  // The robots.txt rules of an item's host, which has come.
  const Robots& robotsFor(const gopher::Item& item);
  // Whether every host whose robots.txt a menu's copy waits for has had it.
  bool haveRobots(const std::set<std::string>& hosts);

  // The folder of another server's copies, "" for the start's.
  std::string folderOf(std::string_view host, std::int64_t port) const;

  // A line of the start menu, counted for the alias warning.
  void countForAlias(const gopher::Item& item, std::uint64_t line,
                     Aliases& aliases) const;
  // When every item of the start menu names one other host on its port,
  // and -alias names none, that may be the server's own name for itself.
  void warnOfAlias(const Aliases& aliases) const;

 private:
  struct HostRobots {
    Robots robots;
    bool asked = false, ready = false;
    bool failed = false;  // its robots.txt could not be had
    std::vector<Waiting> waiting;
  };
  bool robotsKnown(const gopher::Item& item);
  void skip(Skip why) { tally_.skipped[static_cast<std::size_t>(why)]++; }
  // Why the scope flags leave an item out, if they do.
  std::optional<std::string> outside(const gopher::Item& item, bool menu) const;
  // Whether a selector is the start's or below it.
  bool below(std::string_view s) const;

  const Settings& settings_;
  Tally& tally_;
  Events& events_;
  Hooks hooks_;
  std::map<std::string, HostRobots> robots_;  // by hostKey
  std::optional<Seen> seen_;
  std::optional<Layout> layout_;
  std::uint64_t files_ = 0;  // taken into this run, for -max-files
};

}  // namespace mirror
