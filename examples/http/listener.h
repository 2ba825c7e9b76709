// The listener: accepts browsers' connections, admits them under the
// connection limits (closing idle ones to make room) and owns what the
// sessions share: the configuration, the fetcher, the log and the counts.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <unordered_set>  // std::unordered_set, the open sessions

#include "cache.h"
#include "clients.h"
#include "metrics.h"
#include "server.h"
#include "session.h"

namespace gateway {

class Listener final : public Server {
 public:
  Listener(net::io_context& loop, Config config, Fetcher& fetcher,
           AccessLog& log)
      : loop_(loop),
        acceptor_(loop),
        retry_(loop),
        config_(std::move(config)),
        fetcher_(fetcher),
        log_(log),
        clients_(Clients::Limits{
            config_.limits.connections, config_.limits.connectionsPerClient,
            config_.limits.idlePerClient, config_.limits.fetchesPerClient}),
        cache_(config_.cache) {
    gopher::Engine::Limits admission;
    admission.InFlight = config_.limits.fetches;
    admission.PerServer = config_.limits.fetchesPerServer;
    fetcher_.setLimits(admission);
    metrics_.fetchesInFlight = [this] {
      return fetcher_.active() - fetcher_.waiting();
    };
    metrics_.fetchesWaiting = [this] { return fetcher_.waiting(); };
    metrics_.connections = [this] { return sessions_.size(); };
  }

  gopher::Result<void> listen(const std::string& address);

  unsigned short port() const override {
    beast::error_code ec;
    return acceptor_.local_endpoint(ec).port();
  }
  void close() override;

  const Config& config() const { return config_; }
  Fetcher& fetcher() { return fetcher_; }
  Metrics& metrics() override { return metrics_; }
  // Every reply's line, in the log and the counts.
  void logReply(const LogEntry& e) {
    log_.add(e);
    metrics_.replied(e.status, e.bytes);
  }
  Clients& clients() { return clients_; }
  ReplyCache& cache() { return cache_; }

  void sessionBegan(Session* s, const std::string& key) {
    sessions_.insert(s);
    clients_.opened(key);
  }
  void sessionEnded(Session* s, const std::string& key) {
    sessions_.erase(s);
    clients_.closed(key);
  }

 private:
  void accept();

  void admit(tcp::socket s);

  net::io_context& loop_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  Config config_;
  Fetcher& fetcher_;
  AccessLog& log_;
  std::unordered_set<Session*> sessions_;
  Clients clients_;
  ReplyCache cache_;
  Metrics metrics_;
};

}  // namespace gateway
