// The crawl: breadth first from one menu over every menu and file it
// reaches on the same host and port, each selector once as a menu and
// once as a file, up to -j fetches at once on one engine on the thread
// that runs it, paced as the settings and the server's robots.txt say.
#pragma once

#include <gopher/gopher.h>

#include <array>        // std::array
#include <atomic>       // std::atomic
#include <cstdint>      // std::uint64_t
#include <optional>     // std::optional
#include <stop_token>   // std::stop_token
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "manifest.h"
#include "settings.h"
#include "store.h"
#include "warc.h"

namespace mirror {

// Why an item was not fetched.
enum class Skip : std::uint8_t {
  robots,       // its host's robots.txt excludes it
  otherHost,    // another host or port
  scope,        // below the depth, or outside what the flags include
  cap,          // a cap on files or bytes was reached
  unreachable,  // on a server whose robots.txt could not be had
};
inline constexpr std::size_t kSkips = 5;

// What the crawl has done so far, read by others while it runs.
struct Tally {
  std::atomic<std::uint64_t> menus{0}, files{0};  // taken into the crawl
  std::atomic<std::uint64_t> menusDone{0}, filesDone{0};
  std::atomic<std::uint64_t> menusFailed{0}, filesFailed{0};
  std::atomic<std::uint64_t> bytes{0};   // of files, as they arrive
  std::atomic<std::uint64_t> stored{0};  // of those, kept in the copy
  // Mirrored by an earlier run and not fetched again.
  std::atomic<std::uint64_t> menusKept{0}, filesKept{0};
  // Fetched again (-recheck): the same bytes, or others.
  std::atomic<std::uint64_t> unchanged{0}, changed{0};
  std::atomic<std::uint64_t> removed{0};  // no longer listed: removed
  // Other servers whose robots.txt could not be had: nothing there came.
  std::atomic<std::uint64_t> serversFailed{0};
  std::array<std::atomic<std::uint64_t>, kSkips> skipped{};

  std::uint64_t failures() const {
    return menusFailed + filesFailed + serversFailed;
  }
};

// What the crawl tells its caller, from any of its threads.
class Events {
 public:
  virtual ~Events() = default;
  // An item that could not be mirrored, and why.
  virtual void failed(const gopher::Item& item, const gopher::Error& why) = 0;
  // A line of the menu `menu` (a selector) that did not read as an item.
  virtual void refused(std::string_view menu, std::string_view line,
                       const gopher::Error& why) = 0;
  // In a dry run, each item that a real run would fetch.
  virtual void listed(const gopher::Item& item) = 0;
  // Anything else worth a log line: an item skipped and why, a warning.
  virtual void note(const std::string& line) = 0;
  // A menu line whose item a copy cannot serve, kept as it was on the
  // original (pointing there), and why; listed again in the summary.
  virtual void unservable(const gopher::Item& item, const std::string& why) = 0;
  // A server (HOST:PORT) of which nothing could be mirrored, and why;
  // listed again in the summary.
  virtual void serverFailed(const std::string& server,
                            const std::string& why) = 0;
};

// How a crawl ended.
struct Ended {
  // The start menu could not be had: its fetch failed, robots.txt excludes
  // it, or the server answered with an error.
  std::optional<gopher::Error> start;
  // The run could not go on (a full disk): it ended early, exit 1.
  std::optional<gopher::Error> fatal;
};

// Mirrors into `store` (unused in a dry run), going on from what
// `manifest` says earlier runs did and recording each item there, and
// every fetch into `warc` when there is one, until the crawl has run out of
// items or `stop` is requested; returns when every worker has ended.
Ended crawl(const Settings& settings, Store* store, Manifest* manifest,
            Warc* warc, Tally& tally, Events& events, std::stop_token stop);

}  // namespace mirror
