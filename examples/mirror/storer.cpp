#include "storer.h"

namespace mirror {

Storer::Storer(Store& store, gopher::Engine& engine, unsigned threads,
               std::size_t bound)
    : store_(store), engine_(engine), bound_(bound) {
  try {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back([this] { serve(); });
  } catch (...) {
    // No room for a thread: those started end before the error goes up.
    end();
    throw;
  }
}

Storer::~Storer() { end(); }

void Storer::end() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

void Storer::put(Path path, std::string bytes, Done done) {
  held_ += bytes.size();
  ++busy_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    todo_.push_back(
        Work{std::move(path), std::move(bytes), std::move(done), {}});
  }
  ready_.notify_one();
}

void Storer::collect() {
  std::deque<Work> written;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failure_) std::rethrow_exception(failure_);
    written.swap(written_);
  }
  for (Work& w : written) {
    held_ -= w.bytes.size();
    --busy_;
    w.done(std::move(w.outcome));
  }
}

void Storer::serve() {
  try {
    work();
  } catch (...) {
    // The others end once what was handed over is written, and the
    // engine's thread learns of it at its next collect().
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!failure_) failure_ = std::current_exception();
      ending_ = true;
    }
    ready_.notify_all();
    (void)engine_.Post([](gopher::Engine&) {});
  }
}

void Storer::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ready_.wait(lock, [this] { return ending_ || !todo_.empty(); });
    if (todo_.empty()) return;
    Work w = std::move(todo_.front());
    todo_.pop_front();
    lock.unlock();
    auto made = store_.create(w.path);
    if (!made) {
      w.outcome = std::move(made).error();
    } else if (auto wrote = made->write(w.bytes.data(), w.bytes.size());
               !wrote) {
      w.outcome = std::move(wrote);
    } else {
      w.outcome = made->commit();
    }
    lock.lock();
    const bool first = written_.empty();
    written_.push_back(std::move(w));
    if (first) {
      // Only a wake-up, once for all that collect() finds: the engine's
      // thread collects at its next turn, and its wait is bounded while
      // files are out, should this fail.
      lock.unlock();
      (void)engine_.Post([](gopher::Engine&) {});
      lock.lock();
    }
  }
}

}  // namespace mirror
