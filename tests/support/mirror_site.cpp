#include "mirror_site.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace testing_support {

MirrorTempDir::MirrorTempDir() {
  char name[] = "/tmp/gopher-mirror-test-XXXXXX";
  path = mkdtemp(name);
}

MirrorTempDir::~MirrorTempDir() { std::filesystem::remove_all(path); }

MirrorSite::MirrorSite() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&in), len) < 0 ||
      listen(fd, 256) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) < 0 ||
      pipe2(stop_, O_CLOEXEC) < 0 || pipe2(release_, O_CLOEXEC) < 0) {
    if (fd >= 0) close(fd);
    return;
  }
  port_ = ntohs(in.sin_port);
  listener_ = fd;
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
      const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++active_;
      }
      std::thread([this, conn] {
        serve(conn);
        std::lock_guard<std::mutex> lock(mu_);
        --active_;
        cv_.notify_all();
      }).detach();
    }
  });
}

MirrorSite::~MirrorSite() {
  if (listener_ < 0) return;
  // The stop pipe, once written, stays readable: it ends the accepting
  // and every connection's wait.
  (void)!write(stop_[1], "x", 1);
  acceptor_.join();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return active_ == 0; });
  lock.unlock();
  close(listener_);
  for (int fd : {stop_[0], stop_[1], release_[0], release_[1]}) close(fd);
}

void MirrorSite::set(const std::string& selector, Reply reply) {
  set(selector, std::vector<Reply>{std::move(reply)});
}

void MirrorSite::set(const std::string& selector, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[selector] = std::move(replies);
  served_[selector] = 0;
}

void MirrorSite::remove(const std::string& selector) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_.erase(selector);
}

void MirrorSite::otherwise(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  otherwise_ = std::move(reply);
}

std::vector<MirrorSite::Request> MirrorSite::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> MirrorSite::selectors() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const Request& r : requests_) out.push_back(r.selector);
  return out;
}

std::size_t MirrorSite::count(const std::string& selector) {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const Request& r : requests_) n += r.selector == selector;
  return n;
}

void MirrorSite::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

bool MirrorSite::awaitRequest(const std::string& selector,
                              std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, wait, [&] {
    for (const Request& r : requests_)
      if (r.selector == selector) return true;
    return false;
  });
}

void MirrorSite::release() { (void)!write(release_[1], "x", 1); }

void MirrorSite::serve(int conn) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    pollfd p[2] = {{conn, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0 || p[1].revents != 0) break;
    const ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t end = got.find("\r\n");
  if (end == std::string::npos) {
    close(conn);
    return;
  }
  const std::string selector = got.substr(0, end);
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back({selector, std::chrono::steady_clock::now()});
    auto it = replies_.find(selector);
    if (it == replies_.end() || it->second.empty()) {
      reply = otherwise_;
    } else {
      std::size_t& n = served_[selector];
      reply = it->second[std::min(n, it->second.size() - 1)];
      ++n;
    }
  }
  cv_.notify_all();
  std::string_view rest = reply.bytes;
  while (!rest.empty()) {
    const std::size_t piece =
        reply.chunk == 0 ? rest.size() : std::min(reply.chunk, rest.size());
    std::string_view part = rest.substr(0, piece);
    bool failed = false;
    while (!part.empty()) {
      const ssize_t n = send(conn, part.data(), part.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        failed = true;
        break;
      }
      part.remove_prefix(static_cast<std::size_t>(n));
    }
    if (failed) break;
    rest.remove_prefix(piece);
    if (!rest.empty() && reply.pause.count() > 0) {
      pollfd p = {stop_[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(reply.pause.count() / 1000)) != 0) break;
    }
  }
  if (reply.then == Then::reset) {
    linger l{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (reply.then == Then::hold) {
    pollfd p[2] = {{stop_[0], POLLIN, 0}, {release_[0], POLLIN, 0}};
    poll(p, 2, -1);
  }
  close(conn);
}

}  // namespace testing_support
