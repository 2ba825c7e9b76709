// Who holds what: browser connections and upstream fetches counted per
// client, and the connections that wait idle for a next request, oldest
// first. The caps on fetches in all and per upstream server are the
// engine's (Fetcher::setLimits); the engine knows nothing of who asked for
// a fetch, so the share of each client is counted here. A full gateway closes
// the longest idle of them to let a new reader in, rather than turning the
// reader away; a client that keeps more idle connections than its share loses
// its oldest.
#pragma once

#include <cstddef>   // std::size_t
#include <list>      // std::list, the idle connections in order
#include <map>       // std::map, the counts per client
#include <optional>  // std::optional
#include <string>    // std::string

namespace gateway {

// A connection that may be closed while it waits for a request.
class Idler {
 public:
  virtual void closeIdle() = 0;

 protected:
  ~Idler() = default;
};

class Clients {
 public:
  struct Limits {
    std::size_t connections = 4096;
    std::size_t connectionsPerClient = 256;  // 0: any
    std::size_t idlePerClient = 32;          // 0: any
    std::size_t fetchesPerClient = 16;       // 0: any
  };
  explicit Clients(const Limits& limits) : limits_(limits) {}

  // Whether a new connection of `key` may come in, once idle connections
  // are closed to make room: the client's own when its limit is the one
  // reached, else the longest idle of all. `proxy`: a trusted proxy's,
  // which speaks for many clients and so has no per-client limits.
  bool admit(const std::string& key, bool proxy);
  // Every admitted connection is counted from opened to closed.
  void opened(const std::string& key);
  void closed(const std::string& key);

  // A connection's place among the idle: from idle (it waits for a
  // request) to busy (one came, or it closes).
  struct Mark;
  using Place = std::optional<std::list<Mark>::iterator>;
  void idle(Place& place, Idler& connection, const std::string& key,
            bool proxy);
  void busy(Place& place);
  std::size_t idleCount() const { return idle_.size(); }

  // Takes one of the client's fetches, or says why it has none left: the
  // engine would queue the fetch, and one client's queue would hold up
  // everyone's, so past its share a client is refused at once.
  std::optional<std::string> takeFetch(const std::string& key);
  void giveFetch(const std::string& key);

  struct Mark {
    Idler* connection;
    std::string key;
    std::list<Idler*>::iterator mine;  // in idleOf_[key]
  };

 private:
  static void drop(std::map<std::string, std::size_t>& counts,
                   const std::string& key);
  bool closeOldest(const std::string* key);

  Limits limits_;
  std::size_t connections_ = 0;
  std::map<std::string, std::size_t> connectionsOf_, fetchesOf_;
  std::list<Mark> idle_;  // oldest first
  std::map<std::string, std::list<Idler*>> idleOf_;
};

}  // namespace gateway
