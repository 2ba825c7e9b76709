// The crawl's loop, joining its parts: the schedule hands fetches to the
// engine; each reply goes to its copy (a menu's, a file's, or a small
// reply of robots.txt's kind); the scope decides what the menus' lines
// take in, robots.txt's holds included; the resume decides what an
// earlier run has done already and records what this one does.
#include "crawl.h"

#include <map>       // std::map
#include <memory>    // std::unique_ptr
#include <optional>  // std::optional
#include <vector>    // std::vector

#include "db.h"
#include "file_copy.h"
#include "job.h"
#include "layout.h"
#include "manifest.h"
#include "menu_copy.h"
#include "queue.h"
#include "resume.h"
#include "robots.h"
#include "schedule.h"
#include "scope.h"
#include "storer.h"

namespace mirror {

namespace {

// The page cache of a dry run's database, which has no manifest's.
constexpr std::size_t kDryCache = 2 * 1024 * 1024;
// A file whose reply came whole into memory is written by the store's
// threads, at most kStoreBound bytes of them at once (beyond that, on
// this thread).
constexpr std::size_t kStoreBound = 16 * 1024 * 1024;
constexpr unsigned kStoreThreads = 3;

gopher::FetchOptions optionsOf(const Settings& settings, std::stop_token stop) {
  gopher::FetchOptions options;
  options.TLS = settings.tls;
  options.ConnectTimeout = settings.connectTimeout;
  options.IdleTimeout = settings.idleTimeout;
  options.Stop = std::move(stop);
  options.Proxy = settings.proxy;
  return options;
}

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
        budget_(settings, tally),
        scope_(settings, tally, events,
               {.offer =
                    [this](const gopher::Item& item, Path path, bool menu,
                           long long depth) {
                      offer(item, std::move(path), menu, depth);
                    },
                .overBudget = [this] { return budget_.reached(); },
                .askRobots =
                    [this](gopher::Item robots) {
                      Task task;
                      task.item = std::move(robots);
                      task.robots = true;
                      schedule_.ask(std::move(task));
                    }}),
        menus_(settings, store, events),
        resume_(settings, store, manifest, tally, events, scope_, menus_,
                {.ask = [this](Task task) { schedule_.ask(std::move(task)); },
                 .diskFull = [this](const gopher::Error& e) { diskFull(e); }}),
        schedule_(
            settings, optionsOf(settings, stop_.get_token()),
            store != nullptr ? store->shown() + "/" + std::string(kStateDir)
                             : std::string("/tmp"),
            {.received =
                 [this](Job& job, std::string_view bytes) {
                   return received(job, bytes);
                 },
             .ended =
                 [this](std::unique_ptr<Job> job, gopher::Result<void> done) {
                   finish(std::move(job), std::move(done));
                 },
             .turn = [this](Task& task) { return resume_.turnOf(task); },
             .held = [this](const Task& task) { return resume_.probing(task); },
             .leftOut =
                 [this](const Task& task) {
                   if (!budget_.reached()) return false;
                   leaveOut(task);
                   return true;
                 },
             .lost =
                 [this](std::optional<gopher::Error> why) {
                   if (why) events_.note(why->message());
                   stop_.request_stop();
                 }}) {}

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
    scope_.open(*db_);
    menus_.open(*db_);
    // Paths given in earlier runs stay theirs. One that another entry has
    // already, or that cannot be one, is forgotten: its item, if still
    // listed, is fetched to a path of its own, and nothing is removed for
    // it.
    if (manifest_ != nullptr) {
      for (const std::string& why : manifest_->refused()) events_.note(why);
      manifest_->forEachEarlier([&](const Entry& e) {
        if (!scope_.layout().claim(e.selector, e.menu, e.path,
                                   scope_.folderOf(e.host, e.port))) {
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
      scope_.hold(start, 0, true);
    }
    drive();
    if (!startError_ && !stopped() && manifest_ != nullptr) {
      menus_.mend(scope_);
      resume_.finish();
    }
    if (!fatal_ && db_->failed()) fatal_ = db_->failed();
    return {startError_, fatal_};
  }

 private:
  bool stopped() const { return stop_.stop_requested(); }

  // The loop: fetches handed over while there is room, the engine turned,
  // until nothing is left to fetch or wait for, or the run stops.
  void drive() {
    auto engine = schedule_.open();
    if (!engine) {
      startError_ = engine.error();
      return;
    }
    std::optional<Storer> storer;
    if (store_ != nullptr && !settings_.dryRun) {
      storer.emplace(*store_, **engine, kStoreThreads, kStoreBound);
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
          schedule_.drop();
          stop_.request_stop();
        }
      }
      while (!stopped()) {
        std::unique_ptr<Job> job = schedule_.next();
        if (!job) break;
        if (auto ready = prepare(*job); !ready) {
          finish(std::move(job), ready);
          continue;
        }
        schedule_.launch(std::move(job));
      }
      // A stop, too, waits for the files being written.
      const bool storing = storer_ != nullptr && storer_->busy() > 0;
      if (!schedule_.inFlight() && !storing && (stopped() || schedule_.done()))
        break;
      // Their wake-up comes by Post, which can fail for want of memory.
      std::optional<std::chrono::milliseconds> timeout;
      if (storing) timeout = std::chrono::milliseconds(50);
      if (auto r = schedule_.turn(timeout); !r) {
        events_.note(r.error().message());
        stop_.request_stop();
      }
    }
    parked_.clear();
    storer_ = nullptr;
    storer.reset();
    storing_.clear();
    schedule_.close();
  }

  // Takes an item into the crawl: its selector has not been seen as the
  // same kind.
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
    if (auto pushed = schedule_.offer(std::move(task)); !pushed) {
      // Without its queue the crawl cannot go on.
      if (full(pushed.error())) return diskFull(pushed.error());
      events_.note(pushed.error().message());
      (menu ? tally_.menusFailed : tally_.filesFailed)++;
      stop_.request_stop();
    }
  }

  // The start menu into the crawl, once its host's robots.txt allows it.
  void takeStart() {
    const gopher::Item& start = settings_.start;
    if (const Robots& r = scope_.robotsFor(start); !r.allowed(start.Selector)) {
      tally_.skipped[static_cast<std::size_t>(Skip::robots)]++;
      return fail(gopher::Error(gopher::ErrorKind::Denied,
                                describeItem(start) +
                                    ": excluded by robots.txt (" +
                                    r.excludedBy(start.Selector) + ")"));
    }
    (void)scope_.fresh("m\t" + start.Selector);
    auto path = scope_.layout().place(start.Selector, true);
    if (!path) return fail(path.error());
    if (!path->empty()) scope_.layout().holdRoot();
    offer(start, *path, true, 0);
  }

  // Ends the run: the start could not be had.
  void fail(gopher::Error why) {
    startError_ = std::move(why);
    schedule_.drop();
    stop_.request_stop();
  }

  // A host's robots.txt came (or could not be had: nothing there is
  // fetched); what waited for it goes on, and so do the menus whose copies
  // waited for it.
  void robotsCame(const gopher::Item& host, gopher::Result<Robots> got) {
    if (got)
      if (auto delay = got->delay()) schedule_.raiseWait(*delay);
    bool told = false;
    for (const Scope::Waiting& w : scope_.robotsCame(host, got)) {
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
      (void)scope_.take(w.item, w.depth);
    }
    std::vector<std::unique_ptr<Job>> ready;
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (scope_.haveRobots((*it)->menu->heldFor())) {
        ready.push_back(std::move(*it));
        it = parked_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& job : ready) finish(std::move(job), {});
  }

  // A fetch's bytes: to the WARC, then to the copy.
  gopher::Result<void> received(Job& job, std::string_view bytes) {
    if (job.reply)
      if (auto w = job.reply->data(bytes); !w) return w;
    if (job.small) return job.small->data(bytes);
    if (job.file) return job.file->data(bytes);
    if (job.menu) return job.menu->data(bytes);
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
      job.small.emplace();
      return {};
    }
    if (!task.menu) {
      job.file.emplace(settings_, budget_, store_,
                       settings_.dryRun ? nullptr : &task.path);
      return {};
    }
    std::vector<Pending> outs;
    if (!settings_.dryRun) {
      auto made = menus_.outputs(task);
      if (!made) return std::move(made).error();
      outs = std::move(*made);
    }
    std::optional<Pending> raw;
    if (manifest_ != nullptr) {
      auto made = store_->create(Manifest::menuBytes(keyOf(task)));
      if (!made) return std::move(made).error();
      raw.emplace(std::move(*made));
    }
    job.menu.emplace(scope_, events_, settings_, job.task, std::move(outs),
                     std::move(raw));
    return {};
  }

  // After the last byte of a try that went well: the copy committed (a
  // file fetched again and the same is left as it was), the WARC records,
  // the manifest's line. A menu whose copy waits for a robots.txt is
  // `parked`, and completed again once it has come.
  gopher::Result<void> complete(Job& job,
                                std::optional<gopher::Error>& startError,
                                bool& parked, bool& storing) {
    const Task& task = job.task;
    if (job.small) return completeSmall(job);
    if (job.file) return completeFile(job, storing);
    MenuCopy& copy = *job.menu;
    if (job.ended) return completeMenu(job);
    job.ended = true;
    if (auto ended = copy.end(); !ended) return ended;
    if (task.depth == 0) {
      if (auto error = copy.errorReply()) {
        startError =
            gopher::Error(gopher::ErrorKind::NotFound,
                          describeItem(task.item) + ": " +
                              std::string(kRefused) + gopher::Quote(*error));
        return {};
      }
      scope_.warnOfAlias(copy.aliases());
    } else if (auto why = copy.errorPage()) {
      return refuse(job, *why);
    }
    if (auto w = archive(job); !w) return w;
    if (!settings_.dryRun && !scope_.haveRobots(copy.heldFor())) {
      parked = true;
      return {};
    }
    return completeMenu(job);
  }

  // robots.txt, or a reply to a gopher+ request of the resume's.
  gopher::Result<void> completeSmall(Job& job) {
    const Task& task = job.task;
    if (task.probe) {
      resume_.plusCame(task.item, job.small->text);
      return {};
    }
    if (task.attrs) {
      if (auto again = resume_.attrsCame(task, job.small->text))
        schedule_.decided(std::move(*again));
      return {};
    }
    if (auto w = archive(job); !w) return w;
    Robots robots = Robots::parse(job.small->text);
    // A Crawl-delay counts from the robots.txt's own request, which the
    // engine, having no fetch left there, has forgotten: what waits for it
    // goes on once the delay is over.
    if (const auto delay = robots.delay()) {
      const auto in = std::chrono::ceil<std::chrono::milliseconds>(
          job.launched + *delay - Schedule::Clock::now());
      if (in.count() > 0 &&
          schedule_.after(in, [this, host = task.item, robots]() mutable {
            robotsCame(host, std::move(robots));
          }))
        return {};
    }
    robotsCame(task.item, std::move(robots));
    return {};
  }

  gopher::Result<void> completeFile(Job& job, bool& storing) {
    const Task& task = job.task;
    FileCopy& copy = *job.file;
    // Only a reply held whole can be an error: one is a few lines.
    if (copy.whole())
      if (auto why = errorReply(copy.held())) return refuse(job, *why);
    if (auto w = archive(job); !w) return w;
    const std::string digest = copy.digest();
    const std::optional<Entry> before = resume_.earlier(task);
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
    resume_.note(task, true, copy.size(), digest, "");
    return {};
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

  // A menu's copy committed; one that had lines held for a robots.txt is
  // written again from the bytes as they came, each line decided now.
  gopher::Result<void> completeMenu(Job& job) {
    const Task& task = job.task;
    MenuCopy& copy = *job.menu;
    if (!copy.heldFor().empty() && !settings_.dryRun) {
      if (auto c = copy.commitRaw(); !c) return c;
      auto outs = menus_.outputs(task);
      if (!outs) return std::move(outs).error();
      MenuCopy again(scope_, events_, settings_, task, std::move(*outs),
                     std::nullopt);
      again.quiet = true;
      if (auto r = menus_.replay(task, again); !r) return r;
      if (auto c = again.commit(); !c) return c;
    } else if (auto c = copy.commit(); !c) {
      return c;
    }
    copy.tell();
    resume_.note(task, true, copy.size(), copy.digest(), "");
    if (!settings_.dryRun) menus_.copied(task);
    return {};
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
      const std::optional<Entry> before = resume_.earlier(job->task);
      if (before && before->ok) tally_.changed++;
      resume_.note(job->task, true, job->file->size(), digest, "");
    }
    settle(std::move(job), std::move(wrote), std::nullopt);
  }

  void settle(std::unique_ptr<Job> job, gopher::Result<void> done,
              std::optional<gopher::Error> startError) {
    const Task& task = job->task;
    if (job->file) budget_.ended(job->file->size(), done.ok());
    if (!done && full(done.error())) return diskFull(done.error());
    const bool start = task.depth == 0 && task.menu;
    if (!done && !stopped() && job->tried < settings_.retries &&
        done.error().retryable()) {
      events_.note(describeItem(task.item) + ": " + done.error().message() +
                   "; trying again");
      return schedule_.retry(std::move(job->task), job->tried);
    }
    // A probe or an attribute request that fails says nothing: the file
    // is fetched.
    if (task.probe) {
      if (!done) resume_.plusCame(task.item, "");
      return;
    }
    if (task.attrs) {
      if (!done)
        if (auto again = resume_.attrsCame(task, ""))
          schedule_.decided(std::move(*again));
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
      startError_ = std::move(startError);
      schedule_.drop();
      stop_.request_stop();
    } else if (!done && done.error().message() == kTooBig) {
      tally_.skipped[static_cast<std::size_t>(Skip::cap)]++;
      tally_.files--;
      events_.note(describeItem(task.item) + ": over -max-file-size " +
                   std::to_string(*settings_.maxFileSize) + " bytes, not kept");
    } else if (!done) {
      // Fetches ended by the stop are not failures of the server's.
      if (!stopped()) {
        (task.menu ? tally_.menusFailed : tally_.filesFailed)++;
        events_.failed(task.item, done.error());
        resume_.note(task, false, 0, "", done.error().message());
        if (job->refused && !settings_.dryRun) menus_.pointAway(keyOf(task));
        if (task.menu && !settings_.dryRun) {
          job->menu.reset();  // its temporaries go first
          dropMenuFolder(task);
        }
      }
    } else {
      (task.menu ? tally_.menusDone : tally_.filesDone)++;
      // An earlier run may have left its lines pointing at the original.
      const std::optional<Entry> before = resume_.earlier(task);
      if (before && !before->ok && Resume::pointedAway(before->message))
        menus_.pointAt(keyOf(task), servedSelector(task.path, task.menu));
    }
  }

  // The folder made for a menu's copy, when the menu failed and left it
  // empty; a copy from an earlier run stays.
  void dropMenuFolder(const Task& task) {
    const std::optional<Entry> before = resume_.earlier(task);
    if (task.path.empty() || (before && before->ok)) return;
    Path path = task.path;
    path.emplace_back(kMenuFile);
    (void)store_->remove(path);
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
    schedule_.drop();
    stop_.request_stop();
  }

  // A file left out at its turn for -max-bytes: its lines point at the
  // original, and the manifest says why for a run with more room.
  void leaveOut(const Task& task) {
    tally_.skipped[static_cast<std::size_t>(Skip::cap)]++;
    tally_.files--;
    const std::string why =
        std::string(kOverBudget) + std::to_string(*settings_.maxBytes);
    events_.note(describeItem(task.item) + ": " + why + " bytes, not fetched");
    if (settings_.dryRun) return;
    menus_.pointAway(keyOf(task));
    resume_.note(task, false, 0, "", why);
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
  std::unique_ptr<Db> ownDb_;  // a dry run's
  Db* db_ = nullptr;
  Budget budget_;
  Scope scope_;
  Menus menus_;
  Resume resume_;
  Schedule schedule_;
  Storer* storer_ = nullptr;  // none in a dry run
  // Files handed to the storer, until it has written them.
  std::map<Job*, std::unique_ptr<Job>> storing_;
  // Menus fetched whole whose copies wait for a robots.txt of a host they
  // name: each line of theirs is decided once it has come.
  std::vector<std::unique_ptr<Job>> parked_;
  std::optional<gopher::Error> startError_;
  std::optional<gopher::Error> fatal_;  // a full disk
};

}  // namespace

Ended crawl(const Settings& settings, Store* store, Manifest* manifest,
            Warc* warc, Tally& tally, Events& events, std::stop_token stop) {
  return Crawl(settings, store, manifest, warc, tally, events, std::move(stop))
      .run();
}

}  // namespace mirror
