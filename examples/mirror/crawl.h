// The crawl: breadth first from one menu over every menu and file it
// reaches on the same host and port, each selector once as a menu and
// once as a file, with a number of workers that each fetch one item at a
// time.
#pragma once

#include <gopher/gopher.h>

#include <atomic>       // std::atomic
#include <chrono>       // std::chrono::milliseconds
#include <cstdint>      // std::uint64_t
#include <optional>     // std::optional
#include <stop_token>   // std::stop_token
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "store.h"

namespace mirror {

struct Settings {
  gopher::Item start;  // a menu: its Host and Port bound the crawl
  bool tls = false;
  int jobs = 4;
  std::optional<long long> depth;  // menus below the start; none: no limit
  std::optional<std::chrono::milliseconds> connectTimeout, idleTimeout;
  std::string proxy;
  bool dryRun = false;  // fetch menus only, write nothing
};

// What the crawl has done so far, read by others while it runs.
struct Tally {
  std::atomic<std::uint64_t> menus{0}, files{0};  // taken into the crawl
  std::atomic<std::uint64_t> menusDone{0}, filesDone{0};
  std::atomic<std::uint64_t> menusFailed{0}, filesFailed{0};
  std::atomic<std::uint64_t> bytes{0};  // of files, as they arrive

  std::uint64_t failures() const { return menusFailed + filesFailed; }
};

// What the crawl tells its caller, from any of its threads.
class Events {
 public:
  virtual ~Events() = default;
  // An item that could not be mirrored, and why.
  virtual void failed(const gopher::Item& item, const gopher::Error& why) = 0;
  // A menu line that did not read as an item, as the library words it.
  virtual void refused(std::string_view line, const gopher::Error& why) = 0;
  // In a dry run, each item that a real run would fetch.
  virtual void listed(const gopher::Item& item) = 0;
};

// Mirrors into `store` (unused in a dry run) until the crawl has run out
// of items or `stop` is requested; returns when every worker has ended.
void crawl(const Settings& settings, Store* store, Tally& tally, Events& events,
           std::stop_token stop);

// Whether a menu item is on the crawl's server and would be fetched.
enum class Kind { keep, menu, file, info };
Kind kindOf(const gopher::ItemView& item, const gopher::Item& start);

}  // namespace mirror
