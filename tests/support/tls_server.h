// A TLS gopher server on 127.0.0.1 for tests: every connection gets the
// same reply, and the server counts the handshakes that were full and
// those that resumed a session. Its certificate can be changed between
// connections; a change makes new session keys, so that no session of
// the old certificate resumes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

typedef struct ssl_ctx_st SSL_CTX;

namespace testing_support {

class TlsRepeatServer {
 public:
  TlsRepeatServer(std::string reply, const std::string& certFile,
                  const std::string& keyFile);
  ~TlsRepeatServer();
  TlsRepeatServer(const TlsRepeatServer&) = delete;
  TlsRepeatServer& operator=(const TlsRepeatServer&) = delete;

  bool ok() const { return listener_ >= 0 && ctx_ != nullptr; }
  std::uint16_t port() const { return port_; }

  // From the next connection on.
  void setCertificate(const std::string& certFile, const std::string& keyFile);
  // Handshakes that ended well, full or resumed.
  int full();
  int resumed();

 private:
  void serve();

  std::string reply_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  int full_ = 0, resumed_ = 0;
  std::thread thread_;
};

}  // namespace testing_support
