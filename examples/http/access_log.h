// One line per request, in the Common Log Format with the time taken:
//   127.0.0.1 - - [22/Dec/2026:08:15:02 +0000] "GET /host/1/ HTTP/1.1" 200 512
//   3ms
// Lines are gathered and written together once per turn of the loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>       // std::chrono::milliseconds
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace gateway {

class AccessLog {
 public:
  // fd: where lines go (standard error, or a file); -1 for nowhere.
  AccessLog(boost::asio::io_context& loop, int fd) : loop_(loop), fd_(fd) {}
  ~AccessLog() { flush(); }

  void add(std::string_view client, std::string_view method,
           std::string_view target, unsigned version, int status,
           std::uint64_t bytes, std::chrono::microseconds took);
  void flush();

 private:
  boost::asio::io_context& loop_;
  int fd_;
  std::string pending_;
  bool scheduled_ = false;
};

// The request target as it may go into a log line: printable ASCII, with
// " and \ escaped and other bytes as \xHH, so that no client can forge a
// line.
void appendLogSafe(std::string& out, std::string_view text);

}  // namespace gateway
