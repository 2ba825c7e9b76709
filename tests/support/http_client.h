// A small HTTP/1.1 client for the gateway's tests: raw bytes out, raw
// bytes back, every wait bounded. It reads replies only as far as the tests
// need: the head, and a body by Content-Length or chunks.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct HttpReply {
  int status = 0;
  std::string head;  // the status line and headers, as sent
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;                                 // de-chunked
  std::string header(const std::string& name) const;
  std::size_t count(const std::string& name) const {
    return headers.count(name);
  }
};

// One connection to 127.0.0.1:port.
class HttpConnection {
 public:
  // From `source` (an IPv4 address of loopback) when given: every address
  // of 127.0.0.0/8 is a client of its own.
  explicit HttpConnection(
      int port, std::chrono::milliseconds wait = std::chrono::seconds(10),
      const std::string& source = {});
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes);
  // "GET target HTTP/1.1" with a Host header, and what `extra` adds.
  bool get(const std::string& target, const std::string& extra = {},
           const std::string& method = "GET");
  // The next reply; nullopt when the connection ends first or the wait
  // runs out. A reply to HEAD has no body: say so.
  std::optional<HttpReply> reply(bool head = false);
  // Whether the peer closes the connection within the wait (true), rather
  // than sending more or staying open.
  bool closedByPeer(std::chrono::milliseconds wait);

 private:
  bool fill();  // more bytes into buffer_; false at the end or time-out
  int fd_ = -1;
  std::chrono::milliseconds wait_;
  std::string buffer_;
};

// gopher-http started on a free loopback port with `flags`, its standard
// error (the access log) in a file of its own; stopped when destroyed.
class GatewayProgram {
 public:
  GatewayProgram(const std::string& path, std::vector<std::string> flags);
  ~GatewayProgram();
  GatewayProgram(const GatewayProgram&) = delete;
  GatewayProgram& operator=(const GatewayProgram&) = delete;
  bool ok() const { return pid_ > 0; }
  int port() const { return port_; }
  int pid() const { return pid_; }
  std::string log() const;
  // Stops it (SIGTERM, as a user would) and gives the log, where a
  // sanitizer's report would be.
  std::string stop();

 private:
  int pid_ = -1, port_ = -1;
  std::string log_;
};

// One request on a connection of its own.
std::optional<HttpReply> httpGet(int port, const std::string& target,
                                 const std::string& extra = {});

}  // namespace testing_support
