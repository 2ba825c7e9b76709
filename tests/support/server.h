// A scripted gopher server on loopback for tests: it accepts one
// connection, records the request, answers with exact bytes and then
// closes, resets or holds the connection open until told to let go.
#pragma once

#include <sys/socket.h>  // AF_INET, AF_INET6

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A TCP socket listening on 127.0.0.1 (or ::1 for AF_INET6) at a free port,
// close-on-exec, owned by the caller; fd is -1, with why, when the address
// cannot be had.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  std::string why;
};
Listener listenOnLoopback(int family = AF_INET, int backlog = 8);

class ScriptedServer {
 public:
  enum class Then { close, reset, hold };

  struct Script {
    std::string reply;
    Then then = Then::close;
    // Sends the reply in pieces of this size, with `pause` between them.
    std::size_t chunk = 0;
    std::chrono::microseconds pause{0};
    // Speaks TLS with this certificate chain and key (PEM files). A failed
    // handshake leaves the connection open and silent until released.
    std::string certFile = {}, keyFile = {};
    // Sends the reply as soon as the client connects, without reading.
    bool replyAtOnce = false;
  };

  // Listens on 127.0.0.1 (or ::1 for AF_INET6) at a free port. ok() is
  // false, with why(), when the address cannot be had.
  explicit ScriptedServer(Script script, int family = AF_INET);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool ok() const { return listener_ >= 0; }
  const std::string& why() const { return why_; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string address() const;

  // The request bytes, once the server has read them (up to CR LF or the
  // client's close); nullopt when no client came within the wait.
  std::optional<std::string> request(
      std::chrono::milliseconds wait = std::chrono::seconds(10));
  bool contacted();
  // The connection's far end, as the server saw it: "127.0.0.1:54321".
  std::string peer();
  // Ends a `hold`.
  void release();

 private:
  void serve();

  Script script_;
  int family_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::string why_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool contacted_ = false, requestDone_ = false, released_ = false;
  std::string request_, peer_;
  std::thread thread_;
};

// A server on 127.0.0.1 that answers every connection with the same reply
// and closes it, until destroyed.
class RepeatServer {
 public:
  explicit RepeatServer(std::string reply);
  ~RepeatServer();
  RepeatServer(const RepeatServer&) = delete;
  RepeatServer& operator=(const RepeatServer&) = delete;

  bool ok() const { return listener_ >= 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t served();

 private:
  std::string reply_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::size_t served_ = 0;
  std::thread thread_;
};

// A gopher site on 127.0.0.1: each connection, served on a thread of its
// own, gets the reply set for the selector it sent, then the connection is
// closed, reset or held open until the server is destroyed. A selector
// without a reply gets an error menu.
class SiteServer {
 public:
  struct Reply {
    std::string bytes;
    ScriptedServer::Then then = ScriptedServer::Then::close;
  };

  SiteServer();
  ~SiteServer();
  SiteServer(const SiteServer&) = delete;
  SiteServer& operator=(const SiteServer&) = delete;

  bool ok() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }
  void set(const std::string& selector, Reply reply);
  // Every selector requested so far, in order of arrival.
  std::vector<std::string> requests();
  // Waits, a bounded time, until `selector` has been requested.
  bool awaitRequest(const std::string& selector,
                    std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  void serve(int conn);

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // guarded by mu_
};

// Captures what is written to standard error (fd 2) while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  // Stops capturing and returns what was written.
  std::string finish();

 private:
  int saved_ = -1;
  int file_ = -1;
};

// Runs body in a child process inside a new network namespace that has
// only loopback, so that nothing it does can leave the machine. Gives the
// body's result, or nullopt with `why` set when no namespace can be made.
// With `hosts`, the body also sees that text as /etc/hosts (in a mount
// namespace of its own), so that it can resolve names of its choosing.
std::optional<std::string> inLoopbackNamespace(
    const std::function<std::string()>& body, std::string& why,
    const std::string& hosts = "");

// Runs body in a forked child process and gives what it returned. A result
// that begins with \x01 is taken for a setting the body could not make:
// nullopt, with the rest in `why`.
std::optional<std::string> inChildProcess(
    const std::function<std::string()>& body, std::string& why);

// Runs body in a child process with a mount namespace of its own, in which
// a fresh tmpfs, mounted with `options` ("size=64k") and read-only when
// readOnly, lies on a new directory that the body is given. Gives the
// body's result, or nullopt with `why` set when this cannot be had.
std::optional<std::string> inPrivateTmpfs(
    const std::string& options, bool readOnly,
    const std::function<std::string(const std::string& dir)>& body,
    std::string& why);

// Addresses that a namespace of inBlackHoleNamespace routes to a link where
// nothing answers: a connection to them is never accepted nor refused.
inline constexpr const char* kBlackHole4 = "10.99.0.2";
inline constexpr const char* kBlackHole6 = "fd00:99::2";

// inLoopbackNamespace, with a link beside loopback that swallows what is
// sent to kBlackHole4 and kBlackHole6 (a veth pair, the addresses' next hop
// a MAC address nobody owns). A handshake there gives up after 3 s rather
// than minutes, so that a test of a time-out that fails to strike still
// ends soon.
std::optional<std::string> inBlackHoleNamespace(
    const std::function<std::string()>& body, std::string& why,
    const std::string& hosts = "");

}  // namespace testing_support
