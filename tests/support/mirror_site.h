// A scripted gopher site on 127.0.0.1 for the mirror's tests: each
// selector answers with the replies set for it, one per request in turn
// (the last one again once they run out), sent whole or in slow pieces,
// then closes, resets or holds the connection. It counts the requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A directory of its own under /tmp, removed with all it holds.
struct MirrorTempDir {
  MirrorTempDir();
  ~MirrorTempDir();
  std::string path;
};

class MirrorSite {
 public:
  enum class Then { close, reset, hold };
  struct Reply {
    std::string bytes;
    Then then = Then::close;
    // Sent in pieces of this size with `pause` between them; 0: whole.
    std::size_t chunk = 0;
    std::chrono::microseconds pause{0};
  };
  struct Request {
    std::string selector;
    std::chrono::steady_clock::time_point at;
  };

  MirrorSite();
  ~MirrorSite();
  MirrorSite(const MirrorSite&) = delete;
  MirrorSite& operator=(const MirrorSite&) = delete;

  bool ok() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }
  void set(const std::string& selector, Reply reply);
  void set(const std::string& selector, std::vector<Reply> replies);
  void remove(const std::string& selector);
  // A selector without replies gets this one (default: an error menu).
  void otherwise(Reply reply);

  std::vector<Request> requests();
  std::vector<std::string> selectors();
  std::size_t count(const std::string& selector);
  void clear();  // forgets the requests so far
  bool awaitRequest(const std::string& selector,
                    std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Ends every held connection.
  void release();

 private:
  void serve(int conn);

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Reply>> replies_;
  std::map<std::string, std::size_t> served_;
  Reply otherwise_{"3no such selector\t\terror.host\t1\r\n.\r\n"};
  std::vector<Request> requests_;
  int active_ = 0;
  std::thread acceptor_;
};

}  // namespace testing_support
