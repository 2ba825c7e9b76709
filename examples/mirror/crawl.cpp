#include "crawl.h"

#include <errno.h>    // errno
#include <fnmatch.h>  // fnmatch, -include and -exclude
#include <string.h>   // strerror
#include <unistd.h>   // read

#include <deque>   // std::deque
#include <map>     // std::map
#include <mutex>   // std::mutex
#include <set>     // std::set, the hosts a menu waits for
#include <vector>  // std::vector

#include "../common/text.h"
#include "attributes.h"
#include "db.h"
#include "digest.h"
#include "fetch.h"
#include "layout.h"
#include "manifest.h"
#include "mend.h"
#include "rate.h"
#include "queue.h"
#include "reply.h"
#include "robots.h"
#include "state.h"
#include "storer.h"

namespace mirror {

namespace {

// A menu's copy is written out in pieces of about this size; a menu line
// longer than this (without its LF) ends the menu as an error, as the
// library's reader does.
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kLongestLine = 65535;
// What gophernicus, serving the copy, takes: a selector of about 1,000
// bytes with its root directory's path, and a gophermap line of 1,020.
constexpr std::size_t kLongestServed = 900;
constexpr std::size_t kLongestServedLine = 1000;
// The error that ends a file over -max-file-size: a skip, not a failure,
// and not worth another try.
const std::string kTooBig = "over -max-file-size";
// How the message of an error reply begins, in the log and the manifest.
constexpr std::string_view kRefused = "the server answered with an error: ";
// How the manifest says a file was left out for -max-bytes.
constexpr std::string_view kOverBudget = "over -max-bytes ";
// A menu's malformed lines logged one by one; the rest are counted.
constexpr std::size_t kToldLines = 20;
// The alias warning names this many lines.
constexpr std::size_t kNamedLines = 5;

// The queue holds this many bytes in memory, the rest on disk.
constexpr std::size_t kQueueBound = 1024 * 1024;
// The page cache of a dry run's database, which has no manifest's.
constexpr std::size_t kDryCache = 2 * 1024 * 1024;
// A file whose reply fits in this many bytes is held in memory until it is
// whole, then written by the store's threads, at most kStoreBound bytes
// of them at once (beyond that, on this thread); a larger one streams to
// its temporary.
constexpr std::size_t kHeldFile = 64 * 1024;
constexpr std::size_t kStoreBound = 16 * 1024 * 1024;
constexpr unsigned kStoreThreads = 3;

// Host names compare without regard to case, and an IPv6 literal with
// or without its brackets.
bool sameHost(std::string_view a, std::string_view b) {
  return common::equalFold(common::unbracketed(a), common::unbracketed(b));
}

// Type bytes that a gophermap reads as its own directives, not as items.
bool directive(char type) {
  return std::string_view("#!-:~%=*.").find(type) != std::string_view::npos;
}

// What becomes of a menu line's item.
enum class Kind { keep, menu, file, info };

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

// Worth another try within the run: a time-out or a connection cut, not a
// refusal (the server is down: the next run tries again). The mirror's own
// errors (kind Other) are not.
bool retryable(const gopher::Error& e) { return e.retryable(); }

// What becomes of a menu line's item: `copied` when it is taken into the
// crawl and its line points at its copy by `served`.
struct Taken {
  bool copied = false;
  std::string served;
  // Held until this host's robots.txt has come: the line is written
  // again then.
  std::string heldFor;
};

// Collects a small reply whole, robots.txt's.
class Collect final : public Sink {
 public:
  gopher::Result<void> data(std::string_view bytes) override {
    if (text.size() + bytes.size() > 512 * 1024)
      return gopher::Error(gopher::ErrorKind::Limit, "robots.txt over 512 KiB");
    text += bytes;
    return {};
  }
  std::string text;
};

class Crawl;

// A file's reply on its way to its copy.
class FileCopy final : public Sink {
 public:
  // `path` null: kept nowhere (a dry run).
  FileCopy(Crawl& crawl, Store* store, const Path* path)
      : crawl_(crawl), store_(store), path_(path) {}
  gopher::Result<void> data(std::string_view bytes) override;
  // Whether the whole reply is in held(), no temporary made for it yet.
  bool whole() const { return path_ != nullptr && !out_; }
  std::string& held() { return held_; }
  // The copy written (held, on this thread) and renamed into place.
  gopher::Result<void> commit();
  std::string digest() { return digest_.finish(); }
  std::uint64_t size() const { return size_; }

 private:
  Crawl& crawl_;
  Store* store_;
  const Path* path_;
  std::optional<Pending> out_;
  std::string held_;
  Digest digest_;
  std::uint64_t size_ = 0;
};

// A menu's reply, read line by line as it comes: each line is copied as
// it was, but for the items the mirror copies, which point at their
// copies, and gophermap directives, which become information lines.
class MenuCopy final : public Sink {
 public:
  MenuCopy(Crawl& crawl, const Task& task, std::vector<Pending> outs,
           std::optional<Pending> raw)
      : crawl_(crawl),
        task_(task),
        outs_(std::move(outs)),
        raw_(std::move(raw)) {
    text_.reserve(kPiece + 1024);
  }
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

 private:
  gopher::Result<void> line(std::string_view raw);
  gopher::Result<void> flush();

  Crawl& crawl_;
  const Task& task_;
  std::vector<Pending> outs_;
  std::optional<Pending> raw_;  // the bytes as they came, for a later run
  Digest digest_;
  std::uint64_t size_ = 0;
  std::string partial_, text_;
  std::set<std::string> heldFor_;
  bool ended_ = false, items_ = false, error_ = false;

 public:
  // Of the start menu's items: how many name its own server, and which
  // other hosts on its port, on how many lines (the first few by number,
  // from 1).
  std::uint64_t ownServer = 0;
  struct Lines {
    std::uint64_t count = 0;
    std::vector<std::uint64_t> first;
  };
  std::map<std::string, Lines> otherHosts;
  std::uint64_t lineNumber = 0;

 private:
  std::string firstError_;
  ErrorReply check_;
  std::vector<std::pair<std::string, gopher::Error>> refusedLines_;
  std::uint64_t moreRefused_ = 0;
};

class Crawl {
 public:
  Crawl(const Settings& settings, Store* store, Manifest* manifest, Warc* warc,
        Tally& tally, Events& events, std::stop_token stop)
      : settings_(settings),
        store_(store),
        manifest_(manifest),
        warc_(warc),
        tally_(tally),
        events_(events),
        outer_(std::move(stop)),
        forward_(outer_, [this] { stop_.request_stop(); }),
        wait_(settings.wait),
        rate_(settings.rate),
        queue_(kQueueBound, store != nullptr
                                ? store->shown() + "/" + std::string(kStateDir)
                                : std::string("/tmp")) {
    options_.TLS = settings.tls;
    options_.ConnectTimeout = settings.connectTimeout;
    options_.IdleTimeout = settings.idleTimeout;
    options_.Stop = stop_.get_token();
    options_.Proxy = settings.proxy;
  }

  Ended run() {
    const gopher::Item& start = settings_.start;
    // What grows with the items lives in the run's database: the
    // manifest's, or a private one for a dry run.
    if (manifest_ != nullptr) {
      db_ = &manifest_->db();
    } else {
      auto made = Db::open("", kDryCache);
      if (!made) return {made.error(), std::nullopt};
      ownDb_ = std::move(*made);
      db_ = ownDb_.get();
    }
    seen_.emplace(*db_);
    layout_.emplace(namesIn(*db_));
    fates_.emplace(*db_);
    addMenu_.emplace(
        db_->prepare("INSERT INTO menus(key, path, start) VALUES(?, ?, ?)"));
    // Paths given in earlier runs stay theirs. One that another entry has
    // already, or that cannot be one, is forgotten: its item, if still
    // listed, is fetched to a path of its own, and nothing is removed for
    // it.
    if (manifest_ != nullptr) {
      for (const std::string& why : manifest_->refused()) events_.note(why);
      manifest_->forEachEarlier([&](const Entry& e) {
        if (!layout_->claim(e.selector, e.menu, e.path,
                            folderOf(e.host, e.port))) {
          events_.note(store_->shown() + "/" + std::string(kStateDir) +
                       "/manifest: the path " +
                       gopher::Quote(pathText(e.path)) + " of " +
                       gopher::Quote(e.selector) +
                       " is another's; the entry is passed over");
          manifest_->forget(e.key());
        }
      });
    }
    if (!settings_.obeyRobots) {
      events_.note("warning: robots.txt is not read (-ignore-robots): " +
                   start.Host + " may not want to be mirrored");
      takeStart();
    } else {
      // Nothing on a host is fetched before its robots.txt has come.
      hold(start, 0, true);
    }
    drive();
    if (!startError_ && !stopped() && manifest_ != nullptr) {
      mend();
      finishState();
    }
    if (!fatal_ && db_->failed()) fatal_ = db_->failed();
    return {startError_, fatal_};
  }

  // Bytes of a file as they come, counted.
  gopher::Result<void> took(std::size_t n) {
    tally_.bytes += n;
    flight_ += n;
    return {};
  }

  // Takes a menu line's item into the crawl when it is copied, and says
  // whether its line points at the copy.
  Taken take(const gopher::Item& item, long long depth);
  // Why a copy's menu line cannot point at the copy `served`, if it cannot.
  static std::string unservable(const gopher::Item& item,
                                const std::string& served);

  void refused(std::string_view line, const gopher::Error& why,
               const Task& task) {
    events_.refused(task.item.Selector, line, why);
  }
  void say(const std::string& line) { events_.note(line); }

  bool dryRun() const { return settings_.dryRun; }
  void countForAlias(const gopher::Item& item, MenuCopy& copy) const {
    if (item.Type == gopher::INFO || item.Type == gopher::ERROR ||
        item.Selector.substr(0, 4) == "URL:" ||
        item.Port != settings_.start.Port)
      return;
    bool own = sameHost(item.Host, settings_.start.Host);
    for (const auto& [host, port] : settings_.aliases)
      own = own || (sameHost(item.Host, host) && item.Port == port);
    if (own)
      ++copy.ownServer;
    else {
      MenuCopy::Lines& lines = copy.otherHosts[item.Host];
      if (++lines.count <= kNamedLines) lines.first.push_back(copy.lineNumber);
    }
  }
  std::uint64_t maxMenu() const { return settings_.maxMenu; }
  bool tooBig(std::uint64_t size) const {
    return settings_.maxFileSize && size > *settings_.maxFileSize;
  }

 private:
  static std::string describeItem(const gopher::Item& item) {
    if (auto uri = gopher::ToURI(item)) return *uri;
    return item.Host + ":" + std::to_string(item.Port) + " " +
           static_cast<char>(item.Type) + gopher::Quote(item.Selector);
  }

  bool stopped() const { return stop_.stop_requested(); }

  static std::string hostKey(const gopher::Item& item) {
    return item.Host + "\t" + std::to_string(item.Port);
  }

  // The folder of another server's copies, "" for the start's.
  std::string folderOf(std::string_view host, std::int64_t port) const {
    if (sameHost(host, settings_.start.Host) && port == settings_.start.Port)
      return "";
    return std::string(host) + ":" + std::to_string(port);
  }

  // The robots.txt rules of an item's host, which has come.
  const Robots& robotsFor(const gopher::Item& item) {
    static const Robots kAll;
    if (!settings_.obeyRobots) return kAll;
    return robots_[hostKey(item)].robots;
  }

  bool robotsKnown(const gopher::Item& item) {
    return !settings_.obeyRobots || robots_[hostKey(item)].ready;
  }

  // Holds an item (the start, or one a menu names) until its host's
  // robots.txt has come or failed, asking for it the first time.
  void hold(const gopher::Item& item, long long depth, bool start) {
    HostRobots& h = robots_[hostKey(item)];
    gopher::Item slim{item.Type, "", item.Selector, item.Host, item.Port, {}};
    h.waiting.push_back(Waiting{std::move(slim), depth, start});
    if (h.asked) return;
    h.asked = true;
    Task task;
    task.item =
        gopher::Item{gopher::FILE, "",        std::string(kRobotsSelector),
                     item.Host,    item.Port, {}};
    task.robots = true;
    robotsDue_.push_back(std::move(task));
  }

  // A host's robots.txt came (or could not be had: nothing there is
  // fetched); what waited for it goes on, and so do the menus whose copies
  // waited for it.
  void robotsCame(const gopher::Item& host, gopher::Result<Robots> got) {
    HostRobots& h = robots_[hostKey(host)];
    if (got) {
      h.robots = std::move(*got);
      if (auto delay = h.robots.delay(); delay && *delay > wait_) {
        wait_ = *delay;
        engine_->SetLimits(limits());
      }
    } else {
      h.robots = Robots::none();
      h.failed = true;
    }
    h.ready = true;
    std::vector<Waiting> waiting = std::move(h.waiting);
    h.waiting.clear();
    bool told = false;
    for (const Waiting& w : waiting) {
      if (w.start) {
        if (got)
          takeStart();
        else if (!stopped())
          fail(gopher::Error(got.error().kind(),
                             describeItem(w.item) +
                                 ": robots.txt could not be fetched: " +
                                 got.error().message()));
        continue;
      }
      if (!got && !told && !stopped()) {
        told = true;
        tally_.serversFailed++;
        events_.serverFailed(
            host.Host + ":" + std::to_string(host.Port),
            "its robots.txt could not be fetched: " + got.error().message());
      }
      (void)take(w.item, w.depth);
    }
    std::vector<std::unique_ptr<Job>> ready;
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (waitedFor(*(*it)->menu)) {
        ready.push_back(std::move(*it));
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& job : ready) finish(std::move(job), {});
  }

  // Takes an item into the crawl unless its selector has been seen as the
  // same kind. Called with mu_ held.
  void offer(const gopher::Item& item, Path path, bool menu, long long depth) {
    (menu ? tally_.menus : tally_.files)++;
    if (settings_.dryRun) {
      events_.listed(item);
      if (!menu) {
        tally_.filesDone++;
        return;
      }
    }
    Task task;
    task.item.Type = item.Type;
    task.item.Selector = item.Selector;
    task.item.Host = item.Host;
    task.item.Port = item.Port;
    task.path = std::move(path);
    task.menu = menu;
    task.depth = depth;
    if (auto pushed = queue_.push(std::move(task)); !pushed) {
      // Without its queue the crawl cannot go on.
      if (full(pushed.error())) return diskFull(pushed.error());
      events_.note(pushed.error().message());
      (menu ? tally_.menusFailed : tally_.filesFailed)++;
      stop_.request_stop();
    }
  }

  void skip(Skip why) { tally_.skipped[static_cast<std::size_t>(why)]++; }

  // The start menu into the crawl, once its host's robots.txt allows it.
  void takeStart() {
    const gopher::Item& start = settings_.start;
    if (const Robots& r = robotsFor(start); !r.allowed(start.Selector)) {
      skip(Skip::robots);
      return fail(gopher::Error(gopher::ErrorKind::Denied,
                                describeItem(start) +
                                    ": excluded by robots.txt (" +
                                    r.excludedBy(start.Selector) + ")"));
    }
    std::lock_guard<std::mutex> lock(mu_);
    seen_->insert("m\t" + start.Selector);
    auto path = layout_->place(start.Selector, true);
    if (!path) return fail(path.error());
    if (!path->empty()) layout_->holdRoot();
    offer(start, *path, true, 0);
  }

  // Ends the run: the start could not be had.
  void fail(gopher::Error why) {
    startError_ = std::move(why);
    queue_.clear();
    stop_.request_stop();
  }

  // Why the scope flags leave an item out, if they do.
  std::optional<std::string> outside(const gopher::Item& item,
                                     bool menu) const {
    const std::string& s = item.Selector;
    if (settings_.noParent && !below(s))
      return std::string("not below the start (-no-parent)");
    const char type = static_cast<char>(item.Type);
    if (settings_.excludeTypes.find(type) != std::string::npos)
      return "of type " + std::string(1, type) + " (-exclude-types)";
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

  // Whether a selector is the start's or below it.
  bool below(std::string_view s) const {
    std::string_view start = settings_.start.Selector;
    while (!start.empty() && start.back() == '/') start.remove_suffix(1);
    if (start.empty()) return true;
    while (!s.empty() && s.size() > start.size() && s.back() == '/')
      s.remove_suffix(1);
    return s == start ||
           (s.size() > start.size() && s.substr(0, start.size()) == start &&
            s[start.size()] == '/');
  }

  using Clock = std::chrono::steady_clock;

  // One try of an item, in flight on the engine: its sinks and their
  // outputs, which go with it when it ends (a temporary uncommitted is
  // removed).
  struct Job;
  class JobSink final : public Sink {
   public:
    JobSink(Crawl& crawl, Job& job) : crawl_(crawl), job_(job) {}
    gopher::Result<void> data(std::string_view bytes) override;

   private:
    Crawl& crawl_;
    Job& job_;
  };
  struct Job {
    Job(Crawl& crawl, Task t, int tries)
        : task(std::move(t)), tried(tries), sink(crawl, *this) {}
    Task task;
    int tried;
    std::optional<FileCopy> file;
    std::optional<MenuCopy> menu;
    std::optional<Collect> robots;
    std::optional<Warc::Reply> reply;
    bool ended = false;     // its reply is whole and recorded
    bool archived = false;  // in the WARC
    bool refused = false;   // an error reply
    gopher::Engine::FetchId id = 0;
    Clock::time_point launched;  // handed to the engine
    JobSink sink;
  };

  // The engine's caps and pace: -j connections for the items and -j of
  // robots.txt's own, each server's requests spaced by the wait.
  gopher::Engine::Limits limits() const {
    const auto jobs = static_cast<std::size_t>(settings_.jobs);
    return {.InFlight = 2 * jobs,
            .ServerInterval = wait_,
            .IntervalSpread = settings_.randomWait ? 0.5 : 0.0};
  }

  // The fetches, on one engine on this thread: the crawl hands it as many
  // as -j allows of each kind, and the engine starts them as each server's
  // wait allows, in the order they came. The rest wait in the queue, on
  // disk where it grows, not in the engine's memory.
  void drive() {
    auto made = gopher::Engine::Create();
    if (!made) {
      startError_ = made.error();
      return;
    }
    gopher::Engine& engine = *made;
    engine_ = &engine;
    engine.SetLimits(limits());
    std::optional<Storer> storer;
    if (store_ != nullptr && !settings_.dryRun) {
      storer.emplace(*store_, engine, kStoreThreads, kStoreBound);
      storer_ = &*storer;
    }
    for (;;) {
      if (storer_ != nullptr) storer_->collect();
      // Without its state the crawl cannot go on.
      if (const auto& failed = db_->failed(); failed && !fatal_) {
        if (full(*failed)) {
          diskFull(*failed);
        } else {
          fatal_ = failed;
          queue_.clear();
          stop_.request_stop();
        }
      }
      while (!stopped()) {
        // robots.txt fetches have -j connections of their own, so that a
        // silent server's holds up no other's fetches.
        const auto jobs = static_cast<std::size_t>(settings_.jobs);
        std::unique_ptr<Job> job =
            nextJob(robotsActive_ < jobs, active_.size() - robotsActive_ < jobs);
        if (!job) break;
        launch(std::move(job));
      }
      // A stop, too, waits for the files being written.
      const bool storing = storer_ != nullptr && storer_->busy() > 0;
      if (active_.empty() && !storing &&
          (stopped() || (timed_ == 0 && retries_.empty() && queue_.empty() &&
                         robotsDue_.empty() && due_.empty() && !plusWait_)))
        break;
      // Their wake-up comes by Post, which can fail for want of memory.
      std::optional<std::chrono::milliseconds> timeout;
      if (storing) timeout = std::chrono::milliseconds(50);
      if (auto r = engine.RunOnce(timeout); !r) {
        events_.note(r.error().message());
        stop_.request_stop();
      }
      rethrowEscaped();
    }
    parked_.clear();
    storer_ = nullptr;
    storer.reset();
    storing_.clear();
    engine_ = nullptr;
  }

  // The next item to start: a retry that is due, or the queue's next
  // (those kept from an earlier run done on the way). `robots` and `other`
  // say whether a robots.txt fetch, or another, may start now.
  std::unique_ptr<Job> nextJob(bool robots, bool other) {
    if (robots && !robotsDue_.empty()) {
      auto job = std::make_unique<Job>(*this, std::move(robotsDue_.front()), 0);
      robotsDue_.pop_front();
      return job;
    }
    // A retry whose connections are all busy has its turn when one ends.
    if (!retries_.empty() && (retries_.front().first.robots ? robots : other)) {
      auto job = std::make_unique<Job>(*this, std::move(retries_.front().first),
                                       retries_.front().second);
      retries_.pop_front();
      return job;
    }
    // A known file waits while its server is probed for gopher+, and the
    // queue with it: once per server, for one request's time.
    if (other && plusWait_) {
      if (robots_[hostKey(plusWait_->item)].plus == Plus::asking)
        return nullptr;
      due_.push_front(std::move(*plusWait_));
      plusWait_.reset();
    }
    while (other && (!due_.empty() || !queue_.empty())) {
      Task task;
      if (!due_.empty()) {
        task = std::move(due_.front());
        due_.pop_front();
      } else {
        auto next = queue_.pop();
        if (!next || !*next) {
          if (!next) events_.note(next.error().message());
          stop_.request_stop();
          return nullptr;
        }
        task = std::move(**next);
      }
      if (!task.decided) {
        const Turn turn = turnOf(task);
        if (turn == Turn::keep) continue;
        if (turn == Turn::wait) {
          plusWait_ = std::move(task);
          // The probe just asked for, at once.
          if (robots && !robotsDue_.empty()) {
            auto job =
                std::make_unique<Job>(*this, std::move(robotsDue_.front()), 0);
            robotsDue_.pop_front();
            return job;
          }
          return nullptr;
        }
        if (task.attrs) return std::make_unique<Job>(*this, std::move(task), 0);
      }
      // The budget counts what has come by the file's turn, not by the
      // time a menu named it.
      if (!task.menu && overBudget()) {
        leaveOut(task);
        continue;
      }
      return std::make_unique<Job>(*this, std::move(task), 0);
    }
    return nullptr;
  }

  void launch(std::unique_ptr<Job> job) {
    if (auto ready = prepare(*job); !ready)
      return finish(std::move(job), ready);
    Job* raw = job.get();
    // gopher+ asks for an item's attributes with "!" after a TAB.
    gopher::Item item = raw->task.item;
    if (raw->task.probe || raw->task.attrs) item.Selector += "\t!";
    auto id = start(*engine_, item, options_, raw->sink,
                    [this, raw](gopher::Result<std::uint64_t> outcome) {
                      auto it = active_.find(raw->id);
                      if (it == active_.end()) return;
                      std::unique_ptr<Job> mine = std::move(it->second);
                      active_.erase(it);
                      if (mine->task.robots) --robotsActive_;
                      gopher::Result<void> done;
                      if (!outcome) done = std::move(outcome).error();
                      finish(std::move(mine), std::move(done));
                    });
    if (!id) return finish(std::move(job), std::move(id).error());
    raw->id = *id;
    raw->launched = Clock::now();
    if (raw->task.robots) ++robotsActive_;
    active_.emplace(*id, std::move(job));
  }

  // A fetch's bytes: to the WARC, to the copy, then paced by the rate.
  gopher::Result<void> received(Job& job, std::string_view bytes) {
    if (job.reply)
      if (auto w = job.reply->data(bytes); !w) return w;
    if (job.robots) {
      if (auto w = job.robots->data(bytes); !w) return w;
    } else if (job.file) {
      if (auto w = job.file->data(bytes); !w) return w;
    } else if (job.menu) {
      if (auto w = job.menu->data(bytes); !w) return w;
    }
    if (settings_.rate > 0 && job.id != 0) {
      const Clock::time_point due = rate_.due(bytes.size());
      if (const auto in = due - Clock::now(); in > Clock::duration::zero()) {
        const auto id = job.id;
        // Without the memory for a timer, the fetch goes on unpaused.
        if (engine_->After(std::chrono::ceil<std::chrono::milliseconds>(in),
                           [id](gopher::Engine& e) { e.Resume(id); }))
          engine_->Pause(id);
      }
    }
    return {};
  }

  // The outputs of a try: the file's temporary, or the menu's gophermap
  // (and the root's, for a start menu elsewhere) and its bytes' place in
  // the state.
  gopher::Result<void> prepare(Job& job) {
    const Task& task = job.task;
    if (warc_ != nullptr && !task.probe && !task.attrs) {
      auto reply = warc_->begin();
      if (!reply) return std::move(reply).error();
      job.reply.emplace(std::move(*reply));
    }
    if (task.robots || task.attrs) {
      job.robots.emplace();
      return {};
    }
    if (!task.menu) {
      job.file.emplace(*this, store_, settings_.dryRun ? nullptr : &task.path);
      return {};
    }
    std::vector<Pending> outs;
    if (!settings_.dryRun) {
      auto made = menuOutputs(task);
      if (!made) return std::move(made).error();
      outs = std::move(*made);
    }
    std::optional<Pending> raw;
    if (manifest_ != nullptr) {
      auto made = store_->create(Manifest::menuBytes(key(task)));
      if (!made) return std::move(made).error();
      raw.emplace(std::move(*made));
    }
    job.menu.emplace(*this, job.task, std::move(outs), std::move(raw));
    return {};
  }

  // A menu's gophermap, and the root's too for a start menu elsewhere.
  gopher::Result<std::vector<Pending>> menuOutputs(const Task& task) {
    std::vector<Pending> outs;
    Path path = task.path;
    path.emplace_back(kMenuFile);
    auto out = store_->create(path);
    if (!out) return std::move(out).error();
    outs.push_back(std::move(*out));
    // The start menu is also the directory's own, where browsing begins.
    if (task.depth == 0 && !task.path.empty()) {
      auto root = store_->create(Path{std::string(kMenuFile)});
      if (!root) return std::move(root).error();
      outs.push_back(std::move(*root));
    }
    return outs;
  }

  // After the last byte of a try that went well: the copy committed (a
  // file fetched again and the same is left as it was), the WARC records,
  // the manifest's line. A menu whose copy waits for a robots.txt is
  // `parked`, and completed again once it has come.
  gopher::Result<void> complete(Job& job,
                                std::optional<gopher::Error>& startError,
                                bool& parked, bool& storing) {
    const Task& task = job.task;
    if (job.robots) {
      if (task.probe) {
        plusCame(task.item, job.robots->text);
      } else if (task.attrs) {
        attrsCame(task, job.robots->text);
      } else {
        if (auto w = archive(job); !w) return w;
        Robots robots = Robots::parse(job.robots->text);
        // A Crawl-delay counts from the robots.txt's own request, which
        // the engine, having no fetch left there, has forgotten: what
        // waits for it goes on once the delay is over.
        if (const auto delay = robots.delay()) {
          const auto in = std::chrono::ceil<std::chrono::milliseconds>(
              job.launched + *delay - Clock::now());
          if (in.count() > 0 &&
              engine_->After(in, [this, host = task.item,
                                  robots](gopher::Engine&) mutable {
                --timed_;
                robotsCame(host, std::move(robots));
              })) {
            ++timed_;
            return {};
          }
        }
        robotsCame(task.item, std::move(robots));
      }
      return {};
    }
    if (job.file) {
      FileCopy& copy = *job.file;
      // Only a reply held whole can be an error: one is a few lines.
      if (copy.whole())
        if (auto why = errorReply(copy.held())) return refuse(job, *why);
      if (auto w = archive(job); !w) return w;
      const std::string digest = copy.digest();
      const std::optional<Entry> before = earlier(task);
      if (before && before->ok && before->digest == digest) {
        // Fetched again and the same: the copy there stays untouched.
        tally_.unchanged++;
      } else {
        if (storer_ != nullptr && copy.whole() &&
            storer_->room(copy.held().size())) {
          // Its manifest line and the rest of finish() come when written.
          Job* raw = &job;
          storer_->put(task.path, std::move(copy.held()),
                       [this, raw, digest](gopher::Result<void> wrote) {
                         stored(raw, std::move(wrote), digest);
                       });
          storing = true;
          return {};
        }
        if (auto c = copy.commit(); !c) return c;
        if (before && before->ok) tally_.changed++;
      }
      note(task, true, copy.size(), digest, "");
      return {};
    }
    MenuCopy& copy = *job.menu;
    if (job.ended) return completeMenu(job);
    job.ended = true;
    if (auto ended = copy.end(); !ended) return ended;
    if (task.depth == 0) {
      if (auto error = copy.errorReply()) {
        startError = gopher::Error(gopher::ErrorKind::NotFound,
                                   describeItem(task.item) +
                                       ": the server answered with an error: " +
                                       gopher::Quote(*error));
        return {};
      }
      warnOfAlias(copy, task.item);
    } else if (auto why = copy.errorPage()) {
      return refuse(job, *why);
    }
    if (auto w = archive(job); !w) return w;
    if (!settings_.dryRun && !waitedFor(copy)) {
      parked = true;
      return {};
    }
    return completeMenu(job);
  }

  // A try's reply into the WARC, once.
  gopher::Result<void> archive(Job& job) {
    if (!job.reply || job.archived) return {};
    job.archived = true;
    gopher::Item named = job.task.item;
    if (job.task.menu) named.Type = gopher::DIRECTORY;
    return warc_->finish(named, job.task.menu, *job.reply);
  }

  // A reply that is the server's error, not the item: a failure, whose
  // lines in the copied menus point at the original.
  static gopher::Result<void> refuse(Job& job, const std::string& why) {
    job.refused = true;
    return gopher::Error(gopher::ErrorKind::NotFound,
                         std::string(kRefused) + gopher::Quote(why));
  }

  // When every item of the start menu names one other host on its port,
  // and -alias names none, that may be the server's own name for itself.
  void warnOfAlias(const MenuCopy& copy, const gopher::Item& start) {
    if (!settings_.aliases.empty() || copy.ownServer > 0 ||
        copy.otherHosts.size() != 1)
      return;
    const auto& [host, lines] = *copy.otherHosts.begin();
    std::string which;
    for (std::size_t i = 0; i < lines.first.size(); ++i)
      which += (i == 0 ? "" : ", ") + std::to_string(lines.first[i]);
    if (lines.count > lines.first.size()) which += ", ...";
    events_.note("warning: every item of the start menu (" +
                 std::to_string(lines.count) +
                 (lines.count == 1 ? " line: " : " lines: ") + which +
                 ") names " + host + " on port " + std::to_string(start.Port) +
                 ", not " + start.Host +
                 ": if that is another name of this server, -alias " + host +
                 " mirrors it");
  }

  // Whether every host whose robots.txt a menu's copy waits for has had it.
  bool waitedFor(const MenuCopy& copy) {
    for (const std::string& host : copy.heldFor())
      if (!robots_[host].ready) return false;
    return true;
  }

  // A menu's copy committed; one that had lines held for a robots.txt is
  // written again from the bytes as they came, each line decided now.
  gopher::Result<void> completeMenu(Job& job) {
    const Task& task = job.task;
    MenuCopy& copy = *job.menu;
    if (!copy.heldFor().empty() && !settings_.dryRun) {
      if (auto c = copy.commitRaw(); !c) return c;
      auto outs = menuOutputs(task);
      if (!outs) return std::move(outs).error();
      MenuCopy again(*this, task, std::move(*outs), std::nullopt);
      again.quiet = true;
      if (auto r = replay(task, again); !r) return r;
      if (auto c = again.commit(); !c) return c;
    } else if (auto c = copy.commit(); !c) {
      return c;
    }
    copy.tell();
    note(task, true, copy.size(), copy.digest(), "");
    if (!settings_.dryRun) copied(task);
    return {};
  }

  // Each menu of this run written again where the fate of an item it names
  // turned out otherwise than its line says.
  void mend() {
    if (fates_->empty()) return;
    const Fate fate =
        [this](const gopher::Item& line) -> std::optional<std::string> {
      gopher::Item item = line;
      for (const auto& [host, port] : settings_.aliases)
        if (sameHost(item.Host, host) && item.Port == port) {
          item.Host = settings_.start.Host;
          item.Port = settings_.start.Port;
        }
      const Kind kind = kindOf(item, settings_.start, settings_.spanHosts);
      if (kind != Kind::menu && kind != Kind::file) return std::nullopt;
      auto served = fates_->find(
          entryKey(kind == Kind::menu, item.Host, item.Port, item.Selector));
      if (served && !served->empty() && !unservable(item, *served).empty())
        return std::nullopt;
      return served;
    };
    Statement menus = db_->prepare("SELECT key, path, start FROM menus");
    while (menus.step()) {
      const std::string key(menus.text(0));
      const Path path = namesPath(menus.text(1));
      Path copy = path;
      copy.emplace_back(kMenuFile);
      std::vector<Path> copies{copy};
      if (menus.number(2) != 0 && !path.empty())
        copies.push_back(Path{std::string(kMenuFile)});
      auto mended = mendMenu(*store_, Manifest::menuBytes(key), copies, fate);
      if (!mended) events_.note(mended.error().message());
    }
  }

  // A menu of this run, to mend once the fates are known.
  void copied(const Task& task) {
    addMenu_->bind(1, key(task))
        .bind(2, namesKey(task.path, task.path.size()))
        .bind(3, std::int64_t{task.depth == 0})
        .run();
    db_->wrote();
  }

  // A menu's bytes as they came, from the state, through `copy`.
  gopher::Result<void> replay(const Task& task, MenuCopy& copy) {
    auto bytes = store_->openRead(Manifest::menuBytes(key(task)));
    if (!bytes) return std::move(bytes).error();
    if (bytes->get() < 0)
      return gopher::Error(gopher::ErrorKind::IO,
                           "the bytes of menu " +
                               gopher::Quote(task.item.Selector) + " are gone");
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(bytes->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return gopher::Error(gopher::ErrorKind::IO,
                             std::string("read: ") + ::strerror(errno), errno);
      if (n == 0) break;
      if (auto r =
              copy.data(std::string_view(buf, static_cast<std::size_t>(n)));
          !r)
        return r;
    }
    return copy.end();
  }

  // What became of a try: done, tried again later (a time-out or a cut
  // connection, at most -retries more times, each wait twice the last),
  // or failed.
  void finish(std::unique_ptr<Job> job, gopher::Result<void> done) {
    std::optional<gopher::Error> startError;
    bool parked = false, storing = false;
    if (done) done = complete(*job, startError, parked, storing);
    if (parked) {
      parked_.push_back(std::move(job));
      return;
    }
    if (storing) {
      Job* raw = job.get();
      storing_.emplace(raw, std::move(job));
      return;
    }
    settle(std::move(job), std::move(done), std::move(startError));
  }

  // A file held whole in memory has been written by the store's threads.
  void stored(Job* raw, gopher::Result<void> wrote, const std::string& digest) {
    auto it = storing_.find(raw);
    if (it == storing_.end()) return;
    std::unique_ptr<Job> job = std::move(it->second);
    storing_.erase(it);
    if (wrote) {
      const std::optional<Entry> before = earlier(job->task);
      if (before && before->ok) tally_.changed++;
      note(job->task, true, job->file->size(), digest, "");
    }
    settle(std::move(job), std::move(wrote), std::nullopt);
  }

  void settle(std::unique_ptr<Job> job, gopher::Result<void> done,
              std::optional<gopher::Error> startError) {
    const Task& task = job->task;
    if (job->file) {
      flight_ -= job->file->size();
      if (done) tally_.stored += job->file->size();
    }
    if (!done && full(done.error())) return diskFull(done.error());
    const bool start = task.depth == 0 && task.menu;
    if (!done && !stopped() && job->tried < settings_.retries &&
        retryable(done.error())) {
      events_.note(describeItem(task.item) + ": " + done.error().message() +
                   "; trying again");
      const auto back = std::max(wait_, std::chrono::milliseconds(250)) *
                        (1 << std::min(job->tried, 6));
      auto retry = std::make_shared<std::pair<Task, int>>(std::move(job->task),
                                                          job->tried + 1);
      if (auto set = engine_->After(back, [this, retry](gopher::Engine&) {
            --timed_;
            retries_.push_back(std::move(*retry));
          })) {
        ++timed_;
        return;
      }
      // Without the memory for a timer it is tried again at once.
      retries_.push_back(std::move(*retry));
      return;
    }
    // A probe or an attribute request that fails says nothing: the file
    // is fetched.
    if (task.probe) {
      if (!done) plusCame(task.item, "");
      return;
    }
    if (task.attrs) {
      if (!done) attrsCame(task, "");
      return;
    }
    if (task.robots) {
      if (!done) robotsCame(task.item, std::move(done).error());
      return;
    }
    if (!done && start && !stopped())
      startError =
          gopher::Error(done.error().kind(), describeItem(task.item) + ": " +
                                                 done.error().message());
    if (startError) {
      tally_.menusFailed++;
      std::lock_guard<std::mutex> lock(mu_);
      startError_ = std::move(startError);
      queue_.clear();
      stop_.request_stop();
    } else if (!done && done.error().message() == kTooBig) {
      skip(Skip::cap);
      tally_.files--;
      events_.note(describeItem(task.item) + ": over -max-file-size " +
                   std::to_string(*settings_.maxFileSize) + " bytes, not kept");
    } else if (!done) {
      // Fetches ended by the stop are not failures of the server's.
      if (!stopped()) {
        (task.menu ? tally_.menusFailed : tally_.filesFailed)++;
        events_.failed(task.item, done.error());
        note(task, false, 0, "", done.error().message());
        if (job->refused && !settings_.dryRun) fates_->set(key(task), "");
        if (task.menu && !settings_.dryRun) {
          job->menu.reset();  // its temporaries go first
          dropMenuFolder(task);
        }
      }
    } else {
      (task.menu ? tally_.menusDone : tally_.filesDone)++;
      // An earlier run may have left its lines pointing at the original.
      const std::optional<Entry> before = earlier(task);
      if (before && !before->ok && pointedAway(before->message))
        fates_->set(key(task), servedSelector(task.path, task.menu));
    }
  }

  // The folder made for a menu's copy, when the menu failed and left it
  // empty; a copy from an earlier run stays.
  void dropMenuFolder(const Task& task) {
    const std::optional<Entry> before = earlier(task);
    if (task.path.empty() || (before && before->ok)) return;
    Path path = task.path;
    path.emplace_back(kMenuFile);
    (void)store_->remove(path);
  }

  // Failures that an earlier run left pointing at the original.
  static bool pointedAway(std::string_view message) {
    return message.substr(0, kRefused.size()) == kRefused ||
           message.substr(0, kOverBudget.size()) == kOverBudget;
  }

  // A file system full: no later write would do better.
  static bool full(const gopher::Error& e) {
    return e.osError() == ENOSPC || e.osError() == EDQUOT;
  }

  // Ends the run at once: nothing more is fetched, what is in flight is
  // canceled and its temporaries go.
  void diskFull(const gopher::Error& why) {
    if (fatal_) return;
    fatal_ = gopher::Error(why.kind(),
                           why.message() +
                               ": the run ends; make room and run "
                               "again to go on",
                           why.osError());
    queue_.clear();
    stop_.request_stop();
  }

  // Whether the bytes of files stored, and on their way, have reached
  // -max-bytes.
  bool overBudget() const {
    return settings_.maxBytes && tally_.stored + flight_ >= *settings_.maxBytes;
  }

  // A file left out at its turn for -max-bytes: its lines point at the
  // original, and the manifest says why for a run with more room.
  void leaveOut(const Task& task) {
    skip(Skip::cap);
    tally_.files--;
    const std::string why =
        std::string(kOverBudget) + std::to_string(*settings_.maxBytes);
    events_.note(describeItem(task.item) + ": " + why + " bytes, not fetched");
    if (settings_.dryRun) return;
    fates_->set(key(task), "");
    note(task, false, 0, "", why);
  }

  static std::string key(const Task& task) {
    return entryKey(task.menu, task.item.Host, task.item.Port,
                    task.item.Selector);
  }

  std::optional<Entry> earlier(const Task& task) {
    if (manifest_ == nullptr) return std::nullopt;
    return manifest_->find(key(task));
  }

  // Records what became of an item in the manifest.
  void note(const Task& task, bool ok, std::uint64_t size, std::string digest,
            std::string message) {
    if (manifest_ == nullptr) return;
    Entry e;
    e.menu = task.menu;
    e.host = task.item.Host;
    e.port = task.item.Port;
    e.selector = task.item.Selector;
    e.path = task.path;
    e.type = static_cast<char>(task.item.Type);
    e.size = size;
    e.digest = std::move(digest);
    e.when = Manifest::now();
    e.checked = e.when;
    e.stamp = task.stamp;
    e.ok = ok;
    e.message = std::move(message);
    if (auto r = manifest_->record(std::move(e)); !r) {
      if (full(r.error())) return diskFull(r.error());
      events_.note(r.error().message());
    }
  }

  // What becomes of an item at its turn: fetched, or kept as a run before
  // this one mirrored it whole (a menu unless -update, whose bytes as they
  // came are read from the state instead; a file unless -recheck, or
  // -update finds it changed), or held while its server is probed.
  enum class Turn { fetch, keep, wait };
  Turn turnOf(Task& task) {
    const std::optional<Entry> before = earlier(task);
    if (!before || !before->ok) return Turn::fetch;
    if (!task.menu) {
      if (settings_.recheck) return Turn::fetch;
      if (settings_.update) {
        HostRobots& h = robots_[hostKey(task.item)];
        if (h.plus == Plus::unknown) askPlus(task.item);
        if (h.plus == Plus::asking) return Turn::wait;
        // Its attributes say whether it changed.
        if (h.plus == Plus::yes) {
          task.attrs = true;
          return Turn::fetch;
        }
        if (settings_.recheckOlder && checkedBefore(*before)) {
          task.decided = true;
          return Turn::fetch;
        }
      }
      keep(*before, false);
      return Turn::keep;
    }
    if (settings_.update) return Turn::fetch;
    MenuCopy again(*this, task, {}, std::nullopt);
    again.quiet = true;  // its lines were logged when it came
    if (!replay(task, again)) return Turn::fetch;
    tally_.menusKept++;
    copied(task);
    if (auto r = manifest_->record(*before); !r)
      events_.note(r.error().message());
    return Turn::keep;
  }

  // A file an earlier run mirrored, kept; `checked` when that was found out
  // now.
  void keep(const Entry& before, bool checked) {
    tally_.filesKept++;
    Entry e = before;
    if (checked) e.checked = Manifest::now();
    if (auto r = manifest_->record(std::move(e)); !r) {
      if (full(r.error())) return diskFull(r.error());
      events_.note(r.error().message());
    }
  }

  // Whether a file was last checked before -recheck-older.
  bool checkedBefore(const Entry& e) const {
    const auto when = Manifest::seconds(e.checked.empty() ? e.when : e.checked);
    if (!when) return true;
    const auto age = std::chrono::seconds(std::time(nullptr) - *when);
    return age >= *settings_.recheckOlder;
  }

  // Asks a server, once, whether it answers gopher+ attribute requests:
  // the root menu's attributes, on a connection of robots.txt's.
  void askPlus(const gopher::Item& item) {
    robots_[hostKey(item)].plus = Plus::asking;
    Task task;
    task.item = gopher::Item{gopher::FILE, "", "", item.Host, item.Port, {}};
    task.robots = true;
    task.probe = true;
    robotsDue_.push_back(std::move(task));
  }

  void plusCame(const gopher::Item& host, std::string_view reply) {
    const bool yes = isAttributes(reply);
    robots_[hostKey(host)].plus = yes ? Plus::yes : Plus::no;
    if (yes)
      events_.note(host.Host + ":" + std::to_string(host.Port) +
                   " answers gopher+ attribute requests: a known file is "
                   "fetched again when its date or size has changed");
  }

  // A known file's attributes came: kept when they are what the manifest
  // says, fetched again otherwise.
  void attrsCame(Task task, std::string_view reply) {
    const std::optional<Entry> before = earlier(task);
    task.attrs = false;
    task.decided = true;
    task.stamp = attributeStamp(reply);
    if (before && !task.stamp.empty() && before->stamp == task.stamp)
      return keep(*before, true);
    due_.push_front(std::move(task));
  }

  // After a whole run: what the server no longer lists goes, unless kept
  // with -keep-removed, and the manifest is written anew.
  void finishState() {
    const bool whole = tally_.menusFailed == 0;
    std::uint64_t removed = 0;
    auto done = manifest_->compact([&](const Entry& e) {
      if (!whole || settings_.keepRemoved) return true;
      Path path = e.path;
      if (e.menu) path.emplace_back(kMenuFile);
      if (auto r = store_->remove(path); !r) {
        events_.note(r.error().message());
        return true;
      }
      if (e.menu) (void)store_->remove(Manifest::menuBytes(e.key()));
      ++removed;
      return false;
    });
    if (!done) events_.note(done.error().message());
    tally_.removed = removed;
  }

  const Settings& settings_;
  Store* store_;
  Manifest* manifest_;
  Warc* warc_;
  Tally& tally_;
  Events& events_;
  std::stop_token outer_;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> forward_;
  gopher::FetchOptions options_;
  // The least time between two requests to a server: -wait, or longer for
  // a robots.txt's Crawl-delay.
  std::chrono::milliseconds wait_;
  Rate rate_;
  // What waits for a host's robots.txt: the start, or an item a menu
  // names (type, selector, host and port).
  struct Waiting {
    gopher::Item item;
    long long depth;
    bool start;
  };
  enum class Plus { unknown, asking, yes, no };
  struct HostRobots {
    Robots robots;
    bool asked = false, ready = false;
    bool failed = false;        // its robots.txt could not be had
    Plus plus = Plus::unknown;  // whether it answers gopher+ attributes
    std::vector<Waiting> waiting;
  };
  std::map<std::string, HostRobots> robots_;  // by hostKey
  std::deque<Task> robotsDue_;                // to start before anything else
  std::deque<Task> due_;          // decided by -update, before the queue's next
  std::optional<Task> plusWait_;  // waiting for its server's gopher+ probe

  std::mutex mu_;
  Queue queue_;
  gopher::Engine* engine_ = nullptr;
  std::map<gopher::Engine::FetchId, std::unique_ptr<Job>> active_;
  Storer* storer_ = nullptr;  // none in a dry run
  // Files handed to the storer, until it has written them.
  std::map<Job*, std::unique_ptr<Job>> storing_;
  std::size_t robotsActive_ = 0;  // of active_, robots.txt fetches
  // Menus fetched whole whose copies wait for a robots.txt of a host they
  // name: each line of theirs is decided once it has come.
  std::vector<std::unique_ptr<Job>> parked_;
  // The engine's timers set for the crawl (retries, robots.txt's
  // Crawl-delay), and the tries of items due again.
  std::size_t timed_ = 0;
  std::deque<std::pair<Task, int>> retries_;
  std::unique_ptr<Db> ownDb_;  // a dry run's
  Db* db_ = nullptr;
  std::optional<Seen> seen_;
  std::optional<Layout> layout_;
  std::optional<Statement> addMenu_;  // this run's menus, to mend
  std::uint64_t files_ = 0;           // taken into this run, for -max-files
  std::optional<gopher::Error> startError_;
  std::optional<gopher::Error> fatal_;  // a full disk
  std::uint64_t flight_ = 0;  // bytes of files in flight, for -max-bytes
  // Items whose lines in this run's menus may point otherwise than they
  // were written: "" at the original, else at this selector of the copy.
  std::optional<Fates> fates_;

  friend class MenuCopy;
};

std::string Crawl::unservable(const gopher::Item& item,
                              const std::string& served) {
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

Taken Crawl::take(const gopher::Item& original, long long depth) {
  // Another name of the start's server is the start's.
  gopher::Item item = original;
  for (const auto& [host, port] : settings_.aliases)
    if (sameHost(item.Host, host) && item.Port == port) {
      item.Host = settings_.start.Host;
      item.Port = settings_.start.Port;
    }
  Kind kind = kindOf(item, settings_.start, settings_.spanHosts);
  if (kind == Kind::keep) {
    if (item.Type != gopher::INFO && item.Type != gopher::ERROR &&
        item.Selector.substr(0, 4) != "URL:" &&
        (!sameHost(item.Host, settings_.start.Host) ||
         item.Port != settings_.start.Port)) {
      std::lock_guard<std::mutex> lock(mu_);
      if (seen_->insert("o" + item.Host + ":" + std::to_string(item.Port) +
                        "\t" + item.Selector))
        skip(Skip::otherHost);
    }
    return {};
  }
  if (kind == Kind::info) return {};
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
  std::unique_lock<std::mutex> lock(mu_);
  std::string key(1, menu ? 'm' : 'f');
  key += folder;
  key += '\t';
  key += item.Selector;
  const bool fresh = seen_->insert(key);
  const auto outOfScope = [&](Skip why, const std::string& because) {
    if (fresh) {
      skip(why);
      events_.note(describeItem(item) + ": " + because + ", not fetched");
    }
    return Taken{};
  };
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
  if (!menu && overBudget())
    return outOfScope(Skip::cap, std::string(kOverBudget) +
                                     std::to_string(*settings_.maxBytes) +
                                     " bytes");
  if (!menu && fresh) ++files_;
  auto path = layout_->place(item.Selector, menu, folder);
  if (path && fresh) offer(item, *path, menu, depth);
  lock.unlock();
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

gopher::Result<void> Crawl::JobSink::data(std::string_view bytes) {
  return crawl_.received(job_, bytes);
}

gopher::Result<void> FileCopy::data(std::string_view bytes) {
  digest_.add(bytes);
  size_ += bytes.size();
  if (crawl_.tooBig(size_)) return gopher::Error(kTooBig);
  if (path_ != nullptr && !out_ && held_.size() + bytes.size() > kHeldFile) {
    auto made = store_->create(*path_);
    if (!made) return std::move(made).error();
    out_.emplace(std::move(*made));
    if (auto w = out_->write(held_.data(), held_.size()); !w) return w;
    std::string().swap(held_);
  }
  if (out_) {
    if (auto w = out_->write(bytes.data(), bytes.size()); !w) return w;
  } else if (path_ != nullptr) {
    held_ += bytes;
  }
  return crawl_.took(bytes.size());
}

gopher::Result<void> FileCopy::commit() {
  if (path_ == nullptr) return {};
  if (!out_) {
    auto made = store_->create(*path_);
    if (!made) return std::move(made).error();
    out_.emplace(std::move(*made));
    if (auto w = out_->write(held_.data(), held_.size()); !w) return w;
  }
  return out_->commit();
}

gopher::Result<void> MenuCopy::data(std::string_view bytes) {
  digest_.add(bytes);
  size_ += bytes.size();
  if (size_ > crawl_.maxMenu())
    return gopher::Error("a menu over -max-menu " +
                         std::to_string(crawl_.maxMenu()) + " bytes");
  if (raw_)
    if (auto w = raw_->write(bytes.data(), bytes.size()); !w) return w;
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      if (partial_.size() + bytes.size() > kLongestLine)
        return gopher::Error(gopher::ErrorKind::Protocol, "menu line too long");
      partial_ += bytes;
      break;
    }
    gopher::Result<void> done;
    if (partial_.empty()) {
      done = line(bytes.substr(0, lf + 1));
    } else {
      partial_ += bytes.substr(0, lf + 1);
      done = line(partial_);
      partial_.clear();
    }
    if (!done) return done;
    bytes.remove_prefix(lf + 1);
  }
  if (text_.size() >= kPiece) return flush();
  return {};
}

gopher::Result<void> MenuCopy::line(std::string_view raw) {
  if (ended_) return {};
  ++lineNumber;
  std::string_view content = raw;
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  const std::string_view end = raw.substr(content.size());
  const auto keep = [&] {
    text_ += content;
    text_ += end.empty() ? std::string_view("\r\n") : end;
  };
  if (content == ".") {
    ended_ = true;
    return {};
  }
  check_.line(content);
  if (content.empty()) {
    keep();
    return {};
  }
  const bool tab = content.find('\t') != std::string_view::npos;
  auto parsed = gopher::ParseItem(content);
  if (!parsed) {
    if (!quiet) {
      if (refusedLines_.size() < kToldLines)
        refusedLines_.emplace_back(std::string(content), parsed.error());
      else
        ++moreRefused_;
    }
    // Kept, unless the copy's server would take it for a directive.
    if (directive(content[0])) text_ += 'i';
    keep();
    return {};
  }
  const gopher::Item& item = *parsed;
  const char type = static_cast<char>(item.Type);
  if (!tab || item.Type == gopher::ERROR) {
    if (!error_) firstError_ = tab ? item.Description : std::string(content);
    error_ = true;
  } else if (item.Type != gopher::INFO) {
    items_ = true;
  }
  if (directive(type)) {
    text_ += 'i';
    text_ += content.substr(1);
    text_ += end.empty() ? std::string_view("\r\n") : end;
    return {};
  }
  if (task_.depth == 0 && tab) crawl_.countForAlias(item, *this);
  const Taken taken = tab ? crawl_.take(item, task_.depth + 1) : Taken{};
  if (!taken.heldFor.empty()) heldFor_.insert(taken.heldFor);
  if (!taken.copied) {
    keep();
    return {};
  }
  // Two fields only: the server that serves the copy fills in its own host
  // and port.
  text_ += type;
  text_ += item.Description;
  text_ += gopher::TAB;
  text_ += taken.served;
  text_ += "\r\n";
  return {};
}

void MenuCopy::tell() {
  for (const auto& [line, why] : refusedLines_)
    crawl_.refused(line, why, task_);
  if (moreRefused_ > 0)
    crawl_.say("menu " + gopher::Quote(task_.item.Selector) + ": " +
               std::to_string(moreRefused_) +
               " more lines that do not read as items; kept as they were");
  refusedLines_.clear();
  moreRefused_ = 0;
}

gopher::Result<void> MenuCopy::flush() {
  for (Pending& out : outs_)
    if (auto w = out.write(text_.data(), text_.size()); !w) return w;
  text_.clear();
  return {};
}

gopher::Result<void> MenuCopy::end() {
  if (!partial_.empty()) {
    const std::string last = std::move(partial_);
    partial_.clear();
    if (auto done = line(last); !done) return done;
  }
  return flush();
}

gopher::Result<void> MenuCopy::commit() {
  if (raw_)
    if (auto c = raw_->commit(); !c) return c;
  for (Pending& out : outs_)
    if (auto c = out.commit(); !c) return c;
  return {};
}

}  // namespace

Ended crawl(const Settings& settings, Store* store, Manifest* manifest,
            Warc* warc, Tally& tally, Events& events, std::stop_token stop) {
  return Crawl(settings, store, manifest, warc, tally, events, std::move(stop))
      .run();
}

}  // namespace mirror
