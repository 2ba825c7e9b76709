// The crawl's queue of items to fetch, holding only what a fetch needs
// (type, selector, host, port, the copy's path), within a bound of memory
// whatever the menus hold: past the bound, items go to an unnamed file and
// come back in their turn.
#pragma once

#include <gopher/gopher.h>

#include <cstdint>   // std::uint64_t
#include <deque>     // std::deque
#include <optional>  // std::optional
#include <string>    // std::string

#include "layout.h"
#include "store.h"

namespace mirror {

struct Task {
  gopher::Item item;  // type, selector, host and port only
  Path path;          // of its copy
  bool menu = false;
  long long depth = 0;
  // A host's robots.txt, which never goes through the queue.
  bool robots = false;
  // Nor do these, of -update: a probe of whether a server answers gopher+
  // attribute requests; a request for a known file's attributes; a file
  // whose fate is decided, with its attributes ("" when unknown).
  bool probe = false, attrs = false, decided = false;
  std::string stamp;
};

class Queue {
 public:
  // Spills to an unnamed file made in `dir` (or /tmp) beyond `bound` bytes.
  Queue(std::size_t bound, std::string dir)
      : bound_(bound), dir_(std::move(dir)) {}

  [[nodiscard]] gopher::Result<void> push(Task task);
  // The next item, or nullopt when none is left.
  [[nodiscard]] gopher::Result<std::optional<Task>> pop();
  bool empty() const { return memory_.empty() && read_ == written_; }
  void clear();
  // Bytes of the items held in memory, as the bound counts them.
  std::size_t held() const { return held_; }
  // Items written to the file so far, over the run.
  std::uint64_t spilled() const { return spilled_; }

 private:
  static std::size_t cost(const Task& task);
  gopher::Result<void> spill(const Task& task);
  gopher::Result<void> refill();

  const std::size_t bound_;
  const std::string dir_;
  std::deque<Task> memory_;
  std::size_t held_ = 0;
  Fd file_;
  std::uint64_t read_ = 0, written_ = 0, spilled_ = 0;
};

}  // namespace mirror
