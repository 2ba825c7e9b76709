// A scripted DNS server on loopback for tests: each name's answers are set
// by the test, per record type and query by query, and every query is
// counted. UDP only: the answers are small, so a resolver never falls back
// to TCP.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

class DnsServer {
 public:
  enum class Type : std::uint16_t { A = 1, AAAA = 28 };

  // One answer to one query.
  struct Reply {
    enum class Code : std::uint8_t {
      noError = 0,        // with `addresses`; none: the name has no record
      serverFailure = 2,  // SERVFAIL
      nameError = 3,      // NXDOMAIN
      refused = 5,        // REFUSED
      silent = 255,       // no reply at all
    };
    Code code = Code::noError;
    // IPv4 text for an A query, IPv6 text for AAAA.
    std::vector<std::string> addresses = {};
    // Of every record in the answer, in seconds.
    std::uint32_t ttl = 60;
  };
  static Reply answer(std::vector<std::string> addresses,
                      std::uint32_t ttl = 60) {
    return {Reply::Code::noError, std::move(addresses), ttl};
  }
  static Reply silent() { return {Reply::Code::silent}; }
  static Reply nxdomain() { return {Reply::Code::nameError}; }
  static Reply servfail() { return {Reply::Code::serverFailure}; }

  // Listens on 127.0.0.1 at `port` (53 for a resolv.conf to name it; 0 for
  // any). ok() is false, with why(), when that cannot be had.
  explicit DnsServer(std::uint16_t port = 53);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& why() const { return why_; }
  std::uint16_t port() const { return port_; }

  // The n-th query of `type` for `name` (case-blind, no trailing dot) gets
  // replies[n], the last one again once they run out. A name or type with
  // no script gets NXDOMAIN.
  void script(const std::string& name, Type type, std::vector<Reply> replies);
  // The same replies for both types; addresses go to the type they fit.
  void script(const std::string& name, std::vector<Reply> replies);

  // Queries received so far: for a name, of one type, or in all.
  int queries(const std::string& name) const;
  int queries(const std::string& name, Type type) const;
  int queries() const;
  // Waits, a bounded time, until `count` queries in all have come.
  bool waitForQueries(int count, std::chrono::milliseconds wait) const;

 private:
  void serve();
  std::optional<std::string> reply(const std::string& query);

  int fd_ = -1;
  int stop_ = -1;  // an eventfd that ends serve()
  std::uint16_t port_ = 0;
  std::string why_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::map<std::pair<std::string, Type>, std::vector<Reply>> scripts_;
  std::map<std::pair<std::string, Type>, int> counts_;
  int total_ = 0;
  std::thread thread_;
};

// Runs body in a child process inside a loopback-only network namespace and
// a mount namespace of its own, where /etc/hosts reads `hosts` and
// /etc/resolv.conf names a DnsServer on 127.0.0.1:53 that the body scripts,
// with `options` as its options line ("timeout:1 attempts:1"; none when
// empty). Gives the body's result, or nullopt with `why` set when this
// cannot be had (no namespaces here). Under LeakSanitizer the child checks
// for leaks once the body and the server are gone, and adds a line that
// says so when it finds any.
std::optional<std::string> withNameServer(
    const std::function<std::string(DnsServer& dns)>& body, std::string& why,
    const std::string& hosts = "127.0.0.1 localhost\n::1 localhost\n",
    const std::string& options = "");

// Puts `text` over `path` for this process and its children, by a bind
// mount: the process must already have a private mount namespace. Gives ""
// or what went wrong.
std::string mountText(const std::string& path, const std::string& text);

}  // namespace testing_support
