// A loopback gopher server for many connections at once, on one thread of
// its own (epoll), plain or TLS. What it does with a connection follows
// from the selector alone, so that a test knows every reply in advance:
//   /menu/N        a menu of N lines (menuReply(N)), then "." and close
//   /cut/N         the same menu without its "." line, then close
//   /file/N        N bytes (fileReply(N)), then close
//   /drip/N/MS[/C] the N bytes of /file/N C at a time (default 1), MS ms
//                  apart
//   /dripmenu/N/MS the bytes of /menu/N one at a time, MS ms apart
//   /delay/MS/REST waits MS ms, then answers as for REST
//   /longline/N    a menu of one info line of N+1 bytes before its CR LF
//   /silent        reads the request and never answers, until destroyed
//   /reset/N       the first N bytes of /file/N, then a reset
// Anything else gets "3unknown selector" and a close.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace testing_support {

std::string menuReply(int lines, bool withDot = true);
std::string fileReply(int bytes);

class CrowdServer {
 public:
  // Plain, or TLS with this certificate chain and key (PEM files).
  explicit CrowdServer(std::string certFile = "", std::string keyFile = "");
  ~CrowdServer();
  CrowdServer(const CrowdServer&) = delete;
  CrowdServer& operator=(const CrowdServer&) = delete;

  bool ok() const { return listener_ >= 0; }
  const std::string& why() const { return why_; }
  std::uint16_t port() const { return port_; }
  // Connections accepted so far, and those held open by /silent now.
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t silent() const { return silent_.load(); }

 private:
  void serve();

  std::string certFile_, keyFile_, why_;
  int listener_ = -1;
  int stop_ = -1;  // an eventfd
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0}, silent_{0};
  std::thread thread_;
};

}  // namespace testing_support
