// The HTTP side: accepts browsers, reads requests under the limits, maps
// each to an item and streams the fetch's items or bytes back as they
// come.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>   // std::chrono::milliseconds
#include <cstddef>  // std::size_t
#include <memory>   // std::unique_ptr
#include <string>   // std::string
#include <vector>   // std::vector

#include "access_log.h"
#include "cache.h"
#include "fetcher.h"
#include "metrics.h"
#include "policy.h"

namespace gateway {

struct Limits {
  std::size_t connections = 4096;          // browsers' connections at once
  std::size_t connectionsPerClient = 256;  // of them from one address (0: any)
  // Of those, waiting idle for a next request (0: any); past it, the
  // client's longest idle one is closed.
  std::size_t idlePerClient = 32;
  // Upstream fetches at once, in all and to one server (0: any): the
  // engine's caps, beyond which fetches wait their turn.
  std::size_t fetches = 1024;
  std::size_t fetchesPerServer = 0;
  // Of them for one client address, the gateway's own count: past it a
  // request is refused with 503.
  std::size_t fetchesPerClient = 16;
  std::size_t requestTarget = 4096;  // bytes of the request target
  std::size_t requestHead = 16384;   // request line and headers together
  // From the end of one response (or the connect) to the end of the next
  // request's head: a client that sends slowly is cut off after it.
  std::chrono::milliseconds headTimeout{10000};
  // The longest a write to the browser may wait.
  std::chrono::milliseconds writeTimeout{30000};
  // Held in memory per response before the upstream fetch is paused.
  std::size_t highWater = 64 * 1024;
};

struct Upstream {
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds deadline{600000};  // a whole fetch, files too
  // A fetch that brings fewer bytes than this in a window, from its first
  // byte on, ends as a time-out: a drip would hold its slot to the
  // deadline. Time paused for a slow browser is not counted. 0: no rule.
  std::size_t leastBytes = 1024;
  std::chrono::milliseconds rateWindow{10000};
};

struct Config {
  Limits limits;
  Upstream upstream;
  Policy policy;
  ReplyCache::Limits cache;
  // Reverse proxies whose X-Forwarded-For names the client.
  std::vector<Cidr> trustedProxies;
};

class Server {
 public:
  // Listens on `address` ("127.0.0.1:8070", "[::1]:8070"); fails with why.
  static gopher::Result<std::unique_ptr<Server>> Listen(
      boost::asio::io_context& loop, const std::string& address, Config config,
      Fetcher& fetcher, AccessLog& log);
  virtual ~Server() = default;
  // The port it listens on (useful with port 0).
  virtual unsigned short port() const = 0;
  // Its counts, for a MetricsServer.
  virtual Metrics& metrics() = 0;
  // Stops accepting and closes every connection, cancelling its fetch.
  // Their handlers, aborted, are left in the loop: run it (poll) before
  // the server goes.
  virtual void close() = 0;
};

}  // namespace gateway
