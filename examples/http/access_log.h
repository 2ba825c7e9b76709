// One line per reply, in the Combined Log Format with the time taken in
// microseconds after it (Apache's "combined" with %D, which log tools
// read as such):
//   127.0.0.1 - - [22/Dec/2026:08:15:02 +0000] "GET /host/1/ HTTP/1.1" 200
//   512 "-" "Mozilla/5.0 ..." 3120
// The status is the one sent (499 when the browser went before any of
// it), the bytes those of the body that left the gateway, the time from
// the request's head to the last byte's leaving, cut-off and timed-out
// replies included. Lines are gathered and written together once per turn
// of the loop; reopen() starts the file again, for logrotate.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>       // std::chrono::microseconds
#include <cstdint>      // std::uint64_t
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace gateway {

struct LogEntry {
  std::string_view client = "-";
  std::string_view method = "-", target = "-";
  unsigned version = 11;
  int status = 0;
  std::uint64_t bytes = 0;              // of the body, "-" when none
  std::string_view referer, userAgent;  // "-" when empty
  std::chrono::microseconds took{};
};

class AccessLog {
 public:
  // fd: where lines go (standard error, or a file); -1 for nowhere.
  AccessLog(boost::asio::io_context& loop, int fd) : loop_(loop), fd_(fd) {}
  ~AccessLog() { flush(); }

  void add(const LogEntry& entry);
  void flush();
  // What is pending goes to the old descriptor, and lines from now on to
  // `fd`, which the log now owns (and closes when it is replaced).
  void reopen(int fd);

 private:
  boost::asio::io_context& loop_;
  int fd_;
  bool owned_ = false;
  std::string pending_;
  bool scheduled_ = false;
};

// A field as it may go into a log line: printable ASCII, with the quote
// and the backslash escaped by a backslash and other bytes as \xHH, so
// that no client can forge a line.
void appendLogSafe(std::string& out, std::string_view text);

}  // namespace gateway
