// A scripted gopher site on 127.0.0.1 for the mirror's tests: each
// selector answers with the replies set for it, one per request in turn
// (the last one again once they run out), sent whole or in slow pieces,
// then closes, resets or holds the connection. It counts the requests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Every name below `dir` that is a mirror's temporary.
std::vector<std::string> temporaries(const std::string& dir);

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
  void clear();  // forgets the requests so far, and a release already given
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

// What a walk of an original and its copy found.
struct Compared {
  int menus = 0, files = 0;
  // Files whose copy on disk holds the original's bytes exactly, but which
  // the copy's server serves otherwise: their selectors.
  std::vector<std::string> rewritten;
  std::string problems;
};

// Walks the original (on 127.0.0.1, port a) and the copy (port b) side by
// side from their roots: every menu has as many lines as the original's,
// each line the same as the original's where the mirror keeps it, and
// otherwise of the same type and description, pointing at the copy's
// server; every file gives the same bytes. Without `extras`, fields beyond
// the fourth are not compared (the copy's server drops them). With the
// copy's directory, a file served otherwise may instead hold the
// original's bytes on disk (at its selector in the copy, percent-decoded):
// then the difference is the copy's server's.
Compared compareCopy(int a, int b, bool extras = true,
                     const std::string& copy = "");

// Waits, a bounded time, until the names of the inotify events seen on
// `inotify` satisfy `enough`.
bool awaitEvents(
    int inotify,
    const std::function<bool(const std::vector<std::string>&)>& enough,
    std::chrono::milliseconds wait);

// A real server on 127.0.0.1 at a free port, stopped when destroyed:
// gophernicus under socat, one process per connection, with -nm (no shared
// memory, whose request counts would slow later runs) and, as root, as
// nobody in an IPC namespace of its own; or pygopherd, with the system's
// configuration but for its port, root and name. port() is -1 when the
// server is not installed or did not start.
class RealServer {
 public:
  enum class Kind { gophernicus, pygopherd };
  // `work`: a directory for the server's configuration and log.
  RealServer(Kind kind, const std::string& root, const std::string& work,
             const std::string& extra = " -nf");
  ~RealServer();
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;
  int port() const { return port_; }
  static bool installed(Kind kind);

 private:
  int pid_ = -1, port_ = -1;
};

// A scripted site on loopback with an empty robots.txt, and a directory
// to copy it into: the mirror tests' common ground.
class MirrorSiteTest : public testing::Test {
 protected:
  void SetUp() override;
  // The rest of a menu line for `selector` on the site: TAB, host, port.
  std::string local(const std::string& selector) const;
  // `lines` as a menu ended by its "." line.
  void menu(const std::string& selector, const std::string& lines);

  MirrorSite site;
  MirrorTempDir made;
  std::filesystem::path tmp = made.path;
  std::filesystem::path dir = tmp / "copy";
  std::string port, uri;
};

}  // namespace testing_support
