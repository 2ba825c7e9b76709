// A few threads that write small files whose replies came whole into
// memory, so that the thread running the fetches does not also wait on
// the file system for each of them.
#pragma once

#include <gopher/engine.h>
#include <gopher/result.h>

#include <condition_variable>  // std::condition_variable
#include <cstddef>             // std::size_t
#include <deque>               // std::deque
#include <exception>           // std::exception_ptr
#include <functional>          // std::function
#include <mutex>               // std::mutex
#include <string>              // std::string
#include <thread>              // std::thread
#include <vector>              // std::vector

#include "layout.h"
#include "store.h"

namespace mirror {

class Storer {
 public:
  using Done = std::function<void(gopher::Result<void>)>;

  // `bound`: the most bytes handed over and not yet written.
  Storer(Store& store, gopher::Engine& engine, unsigned threads,
         std::size_t bound);
  // Writes what it was given, then ends its threads.
  ~Storer();
  Storer(const Storer&) = delete;
  Storer& operator=(const Storer&) = delete;

  // Whether `n` more bytes may be handed over now.
  bool room(std::size_t n) const { return held_ + n <= bound_; }
  // Writes `bytes` as `path` (Store::create, write, commit) on one of the
  // threads; `done` runs with the outcome on the engine's thread, from
  // collect().
  void put(Path path, std::string bytes, Done done);
  // Runs the `done` of each file written since the last call. Throws what
  // ended a thread (memory ran out), after which none is left writing.
  void collect();
  // Files handed over whose `done` has not run.
  std::size_t busy() const noexcept { return busy_; }

 private:
  struct Work {
    Path path;
    std::string bytes;
    Done done;
    gopher::Result<void> outcome;
  };
  void serve();
  void work();
  void end();

  Store& store_;
  gopher::Engine& engine_;
  const std::size_t bound_;
  // The engine's thread alone touches these two.
  std::size_t held_ = 0, busy_ = 0;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Work> todo_, written_;
  bool ending_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace mirror
