// A microsocks process (Debian's SOCKS5 proxy) on loopback for tests.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

inline constexpr const char* kMicrosocks = "/usr/bin/microsocks";

// A microsocks process listening on `ip` at a free port, stopped when this
// goes. `wrap` goes before the command (to run it in a namespace); with a
// user and a password it asks for them (RFC 1929).
class Microsocks {
 public:
  explicit Microsocks(const std::string& ip = "127.0.0.1",
                      std::vector<std::string> wrap = {},
                      const std::string& user = "",
                      const std::string& password = "");
  ~Microsocks();
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  int port() const { return port_; }

 private:
  int pid_ = -1, port_ = -1;
  std::string log_, why_;
};

}  // namespace testing_support
