// What one run of the mirror is asked to do, as the command line says it.
#pragma once

#include <gopher/gopher.h>

#include <chrono>    // std::chrono::milliseconds
#include <cstdint>   // std::uint64_t
#include <optional>  // std::optional
#include <string>    // std::string
#include <utility>   // std::pair
#include <vector>    // std::vector

namespace mirror {

struct Settings {
  gopher::Item start;  // a menu: its Host and Port bound the crawl
  std::string startURI;
  bool tls = false;
  int jobs = 1;
  std::optional<long long> depth;  // menus below the start; none: no limit
  std::optional<std::chrono::milliseconds> connectTimeout, idleTimeout;
  std::string proxy;
  bool dryRun = false;  // fetch menus only, write nothing

  // Politeness.
  bool obeyRobots = true;
  std::chrono::milliseconds wait{1000};  // between the starts of two fetches
  bool randomWait = false;               // each wait 0.5 to 1.5 times as long
  std::uint64_t rate = 0;                // bytes a second at most, 0: no limit
  int retries = 2;  // more tries of a fetch that timed out or was cut

  std::string warc;  // a WARC file to write every reply to

  // Another run into the same directory.
  bool update = false;   // fetch every menu again, and what is new
  bool recheck = false;  // and every file again too
  // And the files last checked longer ago than this, on servers that do
  // not answer gopher+ attribute requests.
  std::optional<std::chrono::milliseconds> recheckOlder;
  bool keepRemoved = false;  // keep what the server no longer lists
  bool force = false;        // into a directory that is not this mirror's

  // Scope.
  bool noParent = false;  // only the start's selector and those below it
  // fnmatch patterns over selectors: a file is taken when it matches any
  // -include (or there is none), nothing that matches any -exclude.
  std::vector<std::string> include, exclude;
  std::string types, excludeTypes;  // item type bytes
  std::optional<std::uint64_t> maxFiles, maxBytes, maxFileSize;
  // A menu larger than this fails: an endless one would fill the disk.
  std::uint64_t maxMenu = 64 * 1024 * 1024;
  bool spanHosts = false;  // follow items on other servers too
  // Other names of the start's server.
  std::vector<std::pair<std::string, std::int64_t>> aliases;
};

// The start as the manifest names it: its URI as ToURI writes it, so that
// two spellings of one URI are one mirror.
inline std::string startKey(const Settings& s) {
  auto uri = gopher::ToURI(s.start);
  if (!uri) return s.startURI;
  return s.tls ? "gophers" + uri->substr(6) : *uri;
}

}  // namespace mirror
