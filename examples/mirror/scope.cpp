/*
 * Decides for a menu item whether the crawl copies it and which selector the copy's menu line then
 * uses. `take` does this in steps: it rewrites aliases, classifies the item, parks it until its
 * server's robots.txt is known, then applies depth, robots rules, scope flags and caps before
 * asking the layout for a path. Parked items leave through `robotsCame`, for the caller to take
 * again. The seen set limits skip counts, notes and offers to an item's first pass. `open` must
 * run before `take`, as the seen set and layout do not exist until then.
 */
#include "scope.h"

#include <fnmatch.h>  // fnmatch, -include and -exclude

#include "../common/text.h"

namespace mirror {

namespace {

// What gophernicus, serving the copy, takes: a selector of about 1,000
// bytes with its root directory's path, and a gophermap line of 1,020.
constexpr std::size_t kLongestServed = 900;
constexpr std::size_t kLongestServedLine = 1000;
// The alias warning names this many lines.
constexpr std::size_t kNamedLines = 5;

}  // namespace

bool sameHost(std::string_view a, std::string_view b) {
  return common::equalFold(common::unbracketed(a), common::unbracketed(b));
}

// A NUL type byte is not found, since the view ends before the literal's terminator; `unservable`
// reports that one.
bool directive(char type) {
  return std::string_view("#!-:~%=*.").find(type) != std::string_view::npos;
}

std::string describeItem(const gopher::Item& item) {
  if (auto uri = gopher::ToURI(item)) return *uri;
  return item.Host + ":" + std::to_string(item.Port) + " " +
         static_cast<char>(item.Type) + gopher::Quote(item.Selector);
}

std::string hostKey(const gopher::Item& item) {
  return item.Host + "\t" + std::to_string(item.Port);
}

// The tests run from the most general: a directive type or a "URL:" selector is settled before the
// host is looked at, so it gets the same answer with or without `span`.
Kind kindOf(const gopher::Item& item, const gopher::Item& start, bool span) {
  if (directive(static_cast<char>(item.Type))) return Kind::info;
  if (item.Selector.substr(0, 4) == "URL:") return Kind::keep;
  const gopher::ItemType t = item.Type;
  // Searches, other protocols and lines that are not items stay pointing
  // where they pointed.
  for (gopher::ItemType kept :
       {gopher::INDEXSEARCH, gopher::PHONEBOOK, gopher::ERROR, gopher::TELNET,
        gopher::TN3270, gopher::INFO, gopher::REDUNDANT})
    if (t == kept) return Kind::keep;
  if (!span && (!sameHost(item.Host, start.Host) || item.Port != start.Port))
    return Kind::keep;
  return t == gopher::DIRECTORY ? Kind::menu : Kind::file;
}

// Host b on port 7070 gives "b:7070". The start's server gives "" however its name is spelled, so
// its copies share one folder.
std::string Scope::folderOf(std::string_view host, std::int64_t port) const {
  if (sameHost(host, settings_.start.Host) && port == settings_.start.Port)
    return "";
  return std::string(host) + ":" + std::to_string(port);
}

const Robots& Scope::robotsFor(const gopher::Item& item) {
  static const Robots kAll;
  if (!settings_.obeyRobots) return kAll;
  // The reference stays valid while other hosts are added, because std::map does not move its
  // entries.
  return robots_[hostKey(item)].robots;
}

bool Scope::robotsKnown(const gopher::Item& item) {
  return !settings_.obeyRobots || robots_[hostKey(item)].ready;
}

// The strings are `hostKey` values, as `Taken::heldFor` carries them. An empty set counts as
// answered.
bool Scope::haveRobots(const std::set<std::string>& hosts) {
  for (const std::string& host : hosts)
    if (!robots_[host].ready) return false;
  return true;
}

void Scope::hold(const gopher::Item& item, long long depth, bool start) {
  HostRobots& h = robots_[hostKey(item)];
  // The copy that waits has an empty description, so `take` judges a shorter menu line for it than
  // for the original.
  gopher::Item slim{item.Type, "", item.Selector, item.Host, item.Port, {}};
  h.waiting.push_back(Waiting{std::move(slim), depth, start});
  if (h.asked) return;
  // The item is queued and the flag set before the hook runs, so a hook that comes back here finds
  // both in place and does not ask twice.
  h.asked = true;
  hooks_.askRobots(gopher::Item{gopher::FILE,
                                "",
                                std::string(kRobotsSelector),
                                item.Host,
                                item.Port,
                                {}});
}

std::vector<Scope::Waiting> Scope::robotsCame(
    const gopher::Item& host, const gopher::Result<Robots>& got) {
  HostRobots& h = robots_[hostKey(host)];
  if (got) {
    h.robots = *got;
  } else {
    h.robots = Robots::none();
    h.failed = true;
  }
  // Set after a failure too: otherwise `take` would hold the released items again. With `failed`
  // set it counts them as unreachable instead.
  h.ready = true;
  std::vector<Waiting> waiting = std::move(h.waiting);
  h.waiting.clear();
  return waiting;
}

std::optional<std::string> Scope::outside(const gopher::Item& item,
                                          bool menu) const {
  const std::string& s = item.Selector;
  if (settings_.noParent && !below(s))
    return std::string("not below the start (-no-parent)");
  const char type = static_cast<char>(item.Type);
  if (settings_.excludeTypes.find(type) != std::string::npos)
    return "of type " + std::string(1, type) + " (-exclude-types)";
  // Without flags, fnmatch lets `*` match slashes as well, so `*.zip` matches "/a/b.zip".
  for (const std::string& p : settings_.exclude)
    if (::fnmatch(p.c_str(), s.c_str(), 0) == 0)
      return "matched by -exclude " + gopher::Quote(p);
  // Menus are followed whatever -include and -types say, to find the
  // files they name.
  if (menu) return std::nullopt;
  if (!settings_.types.empty() &&
      settings_.types.find(type) == std::string::npos)
    return "of type " + std::string(1, type) + ", not in -types";
  if (settings_.include.empty()) return std::nullopt;
  for (const std::string& p : settings_.include)
    if (::fnmatch(p.c_str(), s.c_str(), 0) == 0) return std::nullopt;
  if (settings_.include.size() == 1)
    return "not matched by -include " + gopher::Quote(settings_.include[0]);
  return "not matched by any of " + std::to_string(settings_.include.size()) +
         " -include patterns";
}

// Compares whole path segments. With the start "/docs/", trimmed to "/docs", the selectors
// "/docs", "/docs/" and "/docs/a" are below it, but "/docsx" is not, as its byte after the prefix
// is no slash.
bool Scope::below(std::string_view s) const {
  std::string_view start = settings_.start.Selector;
  while (!start.empty() && start.back() == '/') start.remove_suffix(1);
  // A start of "" or "/" is the root, which has everything below it.
  if (start.empty()) return true;
  while (!s.empty() && s.size() > start.size() && s.back() == '/')
    s.remove_suffix(1);
  return s == start ||
         (s.size() > start.size() && s.substr(0, start.size()) == start &&
          s[start.size()] == '/');
}

void Scope::countForAlias(const gopher::Item& item, std::uint64_t line,
                          Aliases& aliases) const {
  if (item.Type == gopher::INFO || item.Type == gopher::ERROR ||
      item.Selector.substr(0, 4) == "URL:" || item.Port != settings_.start.Port)
    return;
  // Lines on other ports have already returned, so an alias counts here only if its port is the
  // start's.
  bool own = sameHost(item.Host, settings_.start.Host);
  for (const auto& [host, port] : settings_.aliases)
    own = own || (sameHost(item.Host, host) && item.Port == port);
  if (own)
    ++aliases.ownServer;
  else {
    Aliases::Lines& lines = aliases.otherHosts[item.Host];
    if (++lines.count <= kNamedLines) lines.first.push_back(line);
  }
}

void Scope::warnOfAlias(const Aliases& aliases) const {
  const gopher::Item& start = settings_.start;
  // A single item on the start's own server is enough to silence the warning, and so are two
  // different other hosts.
  if (!settings_.aliases.empty() || aliases.ownServer > 0 ||
      aliases.otherHosts.size() != 1)
    return;
  const auto& [host, lines] = *aliases.otherHosts.begin();
  std::string which;
  for (std::size_t i = 0; i < lines.first.size(); ++i)
    which += (i == 0 ? "" : ", ") + std::to_string(lines.first[i]);
  if (lines.count > lines.first.size()) which += ", ...";
  events_.note(
      "warning: every item of the start menu (" + std::to_string(lines.count) +
      (lines.count == 1 ? " line: " : " lines: ") + which + ") names " + host +
      " on port " + std::to_string(start.Port) + ", not " + start.Host +
      ": if that is another name of this server, -alias " + host +
      " mirrors it");
}

std::string Scope::unservable(const gopher::Item& item,
                              const std::string& served) {
  // Type byte, description, tab and selector. The line limit can bite where the selector limit
  // does not: a description of 100 bytes and a selector of 899 make 1 + 100 + 1 + 899 = 1,001,
  // which is refused.
  const std::size_t line = 1 + item.Description.size() + 1 + served.size();
  if (item.Type == gopher::ItemType{0}) return "a NUL type byte";
  if (item.Description.find('\0') != std::string::npos)
    return "a NUL byte in the description";
  if (served.size() > kLongestServed)
    return "a selector of " + std::to_string(served.size()) +
           " bytes in the copy, and gophernicus serves about 1,000 at most";
  if (line > kLongestServedLine)
    return "a menu line of " + std::to_string(line) +
           " bytes in the copy, and gophernicus reads 1,020 at most";
  return "";
}

gopher::Item Scope::unaliased(const gopher::Item& original) const {
  gopher::Item item = original;
  // Both host and port must match, so the alias's name on another port remains another server.
  for (const auto& [host, port] : settings_.aliases)
    if (sameHost(item.Host, host) && item.Port == port) {
      item.Host = settings_.start.Host;
      item.Port = settings_.start.Port;
    }
  return item;
}

Taken Scope::take(const gopher::Item& original, long long depth) {
  // Another name of the start's server is the start's.
  const gopher::Item item = unaliased(original);
  Kind kind = kindOf(item, settings_.start, settings_.spanHosts);
  if (kind == Kind::keep) {
    if (item.Type != gopher::INFO && item.Type != gopher::ERROR &&
        item.Selector.substr(0, 4) != "URL:" &&
        (!sameHost(item.Host, settings_.start.Host) ||
         item.Port != settings_.start.Port)) {
      // The "o" keeps these keys apart from the "m" and "f" keys below, which share the one seen
      // set. An item named on many lines is counted once.
      if (seen_->insert("o" + item.Host + ":" + std::to_string(item.Port) +
                        "\t" + item.Selector))
        skip(Skip::otherHost);
    }
    return {};
  }
  if (kind == Kind::info) return {};
  // This comes before the key enters the seen set. Were it later, a held item would no longer be
  // fresh when taken again, and would never be offered.
  if (!robotsKnown(item)) {
    hold(item, depth, false);
    Taken held;
    held.heldFor = hostKey(item);
    return held;
  }
  const bool menu = kind == Kind::menu;
  const std::string folder = folderOf(item.Host, item.Port);
  const Robots& robots = robotsFor(item);
  const bool unreachable =
      settings_.obeyRobots && robots_[hostKey(item)].failed;
  // A file "/a.txt" on the start's server gets "f", an empty folder, a tab and "/a.txt". The same
  // selector listed as a menu has a key of its own.
  std::string key(1, menu ? 'm' : 'f');
  key += folder;
  key += '\t';
  key += item.Selector;
  // The key is taken whatever the checks below decide, so a refused item is logged and counted at
  // its first sight, not at repeats.
  const bool fresh = seen_->insert(key);
  const auto outOfScope = [&](Skip why, const std::string& because) {
    if (fresh) {
      skip(why);
      events_.note(describeItem(item) + ": " + because + ", not fetched");
    }
    return Taken{};
  };
  // A limit of 1 lets a menu at depth 1 through and stops one at depth 2. Files are not held to
  // it, and the cut is counted without a note in the log.
  if (menu && settings_.depth && depth > *settings_.depth) {
    if (fresh) skip(Skip::scope);
    return {};
  }
  // Its server failed as a whole, and says so once.
  if (unreachable) {
    if (fresh) skip(Skip::unreachable);
    return {};
  }
  if (!robots.allowed(item.Selector))
    return outOfScope(Skip::robots, "excluded by robots.txt (" +
                                        robots.excludedBy(item.Selector) + ")");
  if (auto why = outside(item, menu)) return outOfScope(Skip::scope, *why);
  if (!menu && settings_.maxFiles && files_ >= *settings_.maxFiles)
    return outOfScope(Skip::cap,
                      "over -max-files " + std::to_string(*settings_.maxFiles));
  if (!menu && hooks_.overBudget())
    return outOfScope(Skip::cap, std::string(kOverBudget) +
                                     std::to_string(*settings_.maxBytes) +
                                     " bytes");
  if (!menu && fresh) ++files_;
  auto path = layout_->place(item.Selector, menu, folder);
  // Offered before the check on its menu line, so an item whose line cannot point at the copy is
  // still queued.
  if (path && fresh) hooks_.offer(item, *path, menu, depth);
  // Whether the copy's menu can point at it.
  std::string why;
  Taken taken;
  if (!path) {
    why = path.error().message();
  } else {
    taken.served = servedSelector(*path, menu);
    why = unservable(item, taken.served);
  }
  if (why.empty()) {
    taken.copied = true;
    return taken;
  }
  if (fresh) events_.unservable(item, why);
  return {};
}

}  // namespace mirror
