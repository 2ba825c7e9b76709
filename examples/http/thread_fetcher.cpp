/*
 * Runs each fetch's blocking gopher calls on a detached thread of its own and posts the results to
 * the io_context, where the event callbacks run. A Job, shared by the map, the thread and the
 * posted handlers, carries the pause and stop state between the two sides. The job map has no
 * lock, so start, pause, resume, cancel and the destructor belong on the loop's thread, where
 * ended jobs are erased.
 */
#include "thread_fetcher.h"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace gateway {
namespace {

class ThreadFetcher final : public Fetcher {
 public:
  explicit ThreadFetcher(boost::asio::io_context& loop) : loop_(loop) {}
  // A paused thread would sleep on, so each job is told to stop and then woken; the wait ends once
  // every thread has counted itself out.
  ~ThreadFetcher() override {
    for (auto& [id, job] : jobs_) {
      job->stop.request_stop();
      resume(id);
    }
    std::unique_lock lock(runningMu_);
    runningCv_.wait(lock, [&] { return running_ == 0; });
  }

  gopher::Result<Id> start(const gopher::Item& item,
                           const gopher::FetchOptions& options,
                           FetchEvents events) override {
    const Id id = ++last_;
    auto job = std::make_shared<Job>();
    job->events = std::move(events);
    gopher::FetchOptions o = options;
    o.Stop = job->stop.get_token();
    jobs_[id] = job;
    {
      // Counted before the thread exists, so the destructor cannot find zero while one is about to
      // run.
      std::lock_guard lock(runningMu_);
      ++running_;
    }
    std::thread([this, job, item, o, id] { run(job, item, o, id); }).detach();
    return id;
  }
  void pause(Id id) override {
    if (auto j = find(id)) {
      std::lock_guard lock(j->mu);
      j->paused = true;
    }
  }
  void resume(Id id) override {
    if (auto j = find(id)) {
      std::lock_guard lock(j->mu);
      j->paused = false;
      j->cv.notify_all();
    }
  }
  void cancel(Id id) override {
    if (auto j = find(id)) {
      // The flag silences the callbacks at once, but the job stays in the map until its thread has
      // ended.
      j->cancelled = true;
      j->stop.request_stop();
      resume(id);
    }
  }

 private:
  struct Job {
    FetchEvents events;
    std::stop_source stop;
    std::mutex mu;
    std::condition_variable cv;
    bool paused = false;
    bool cancelled = false;  // loop thread only
  };

  std::shared_ptr<Job> find(Id id) {
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second;
  }

  // Called before each read, so a pause lets a read already under way finish and deliver its
  // piece.
  void waitWhilePaused(Job& job) {
    std::unique_lock lock(job.mu);
    job.cv.wait(lock, [&] { return !job.paused || job.stop.stop_requested(); });
  }

  template <typename F>
  void toLoop(const std::shared_ptr<Job>& job, F f) {
    boost::asio::post(loop_, [job, f = std::move(f)]() mutable {
      // Tested when the handler runs, not when it is posted, so pieces queued before a cancel are
      // dropped too.
      if (!job->cancelled) f(*job);
    });
  }

  void run(const std::shared_ptr<Job>& job, const gopher::Item& item,
           const gopher::FetchOptions& o, Id id) {
    if (item.Type == gopher::DIRECTORY || item.Type == gopher::INDEXSEARCH) {
      auto menu = gopher::OpenDirectory(item, o);
      if (!menu) return finish(job, id, std::move(menu).error());
      for (;;) {
        waitWhilePaused(*job);
        auto next = menu->Next();
        if (!next) return finish(job, id, std::move(next).error());
        if (*next == nullptr) break;
        auto copy = (*next)->ToItem();
        if (!copy) return finish(job, id, std::move(copy).error());
        toLoop(job, [c = std::move(*copy)](Job& j) {
          gopher::ItemView v;
          v.Type = c.Type;
          v.Description = c.Description;
          v.Selector = c.Selector;
          v.Host = c.Host;
          v.Port = c.Port;
          j.events.onItem(v);
        });
      }
      return finish(job, id, FetchDone{true, 0});
    }
    auto body = gopher::FetchFile(item, o);
    if (!body) return finish(job, id, std::move(body).error());
    std::uint64_t total = 0;
    for (;;) {
      waitWhilePaused(*job);
      std::string buf(16384, '\0');
      auto n = body->Read(buf.data(), buf.size());
      if (!n) return finish(job, id, std::move(n).error());
      if (*n == 0) break;
      total += *n;
      // A read of 100 bytes leaves a string of 100, not 16384 padded with zeros.
      buf.resize(*n);
      toLoop(job, [b = std::move(buf)](Job& j) { j.events.onData(b); });
    }
    finish(job, id, FetchDone{false, total});
  }

  void finish(const std::shared_ptr<Job>& job, Id id,
              gopher::Result<FetchDone> outcome) {
    boost::asio::post(loop_, [this, job, id, o = std::move(outcome)]() mutable {
      jobs_.erase(id);
      if (!job->cancelled) job->events.onDone(std::move(o));
    });
    // The count drops after the post because the destructor may return at zero, and the members
    // are gone then. Notifying under the lock holds the waiter back until the call is over.
    std::lock_guard lock(runningMu_);
    --running_;
    runningCv_.notify_all();
  }

  std::mutex runningMu_;
  std::condition_variable runningCv_;
  int running_ = 0;
  boost::asio::io_context& loop_;
  std::map<Id, std::shared_ptr<Job>> jobs_;
  Id last_ = 0;
};

}  // namespace

std::unique_ptr<Fetcher> makeThreadFetcher(boost::asio::io_context& loop) {
  return std::make_unique<ThreadFetcher>(loop);
}

}  // namespace gateway
