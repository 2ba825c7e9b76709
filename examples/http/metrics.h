// The gateway's counts for a monitoring system, and a listener of their
// own, apart from the browsers' (off unless -metrics names an address):
//   /health    200 "ok", while the gateway runs
//   /metrics   Prometheus's text format: replies by status, the bytes of
//              their bodies, fetches in flight, browser connections, and
//              upstream errors by kind
#pragma once

#include <gopher/gopher.h>

#include <array>  // std::array, errors by kind
#include <boost/asio/io_context.hpp>
#include <cstdint>     // std::uint64_t
#include <functional>  // std::function, the gauges
#include <map>         // std::map, replies by status
#include <memory>      // std::unique_ptr
#include <string>      // std::string

namespace gateway {

class Metrics {
 public:
  void replied(int status, std::uint64_t bytes);
  void upstreamError(gopher::ErrorKind kind);
  // Read when the metrics are: what is in use now.
  std::function<std::size_t()> fetchesInFlight, fetchesWaiting, connections;
  std::string render() const;

 private:
  std::map<int, std::uint64_t> byStatus_;
  std::uint64_t bytes_ = 0;
  std::array<std::uint64_t, 32> errors_{};
};

class MetricsServer {
 public:
  // Listens on `address` (as -listen takes it); fails with why.
  static gopher::Result<std::unique_ptr<MetricsServer>> Listen(
      boost::asio::io_context& loop, const std::string& address,
      const Metrics& metrics);
  virtual ~MetricsServer() = default;
  virtual unsigned short port() const = 0;
  virtual void close() = 0;
};

}  // namespace gateway
