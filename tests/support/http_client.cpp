/*
 * Speaks enough HTTP/1.1 over a loopback socket to check a gateway, and runs the gateway program
 * as a child process. Bytes come in through fill(), one bounded poll and one recv at a time, and
 * gather in buffer_; reply() cuts one response off the front and leaves later bytes for the next
 * call. A failed connection is kept as fd_ -1, which sending and filling turn into false.
 * GatewayProgram finds a port, starts the child with a temporary log, and removes both when it
 * goes.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/process.h"

namespace testing_support {

// `name` must be lower case, as reply() stores the keys. An absent header gives an empty string;
// count() tells it from an empty one.
std::string HttpReply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

HttpConnection::HttpConnection(int port, std::chrono::milliseconds wait,
                               const std::string& source)
    : wait_(wait) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding before connecting fixes the client's address; port 0 leaves the port to the kernel.
  if (fd_ >= 0 && !source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HttpConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  // The kernel may take only part of the bytes, so each round goes on from `done`. MSG_NOSIGNAL
  // makes a closed peer an error here, not a SIGPIPE that would end the test.
  while (fd_ >= 0 && done < bytes.size()) {
    const ssize_t n =
        ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

bool HttpConnection::get(const std::string& target, const std::string& extra,
                         const std::string& method) {
  return send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
              extra + "\r\n");
}

bool HttpConnection::fill() {
  pollfd p{fd_, POLLIN, 0};
  if (fd_ < 0 || poll(&p, 1, static_cast<int>(wait_.count())) <= 0)
    return false;
  char buf[65536];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpReply> HttpConnection::reply(bool head) {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  HttpReply r;
  // Keeping the last header line's CRLF lets the search for `eol` below succeed on every line; the
  // blank line is dropped.
  r.head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  if (r.head.size() < 12) return std::nullopt;
  // "HTTP/1.1 " takes 9 characters and the code 3, hence the 12 above: "HTTP/1.1 404 Not Found"
  // gives 404.
  r.status = std::atoi(r.head.c_str() + 9);
  std::size_t pos = r.head.find("\r\n") + 2;
  while (pos < r.head.size()) {
    const std::size_t eol = r.head.find("\r\n", pos);
    const std::string line = r.head.substr(pos, eol - pos);
    pos = eol + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    r.headers.emplace(name, line.substr(v));
  }
  // These replies may still carry a Content-Length, but no body follows, and waiting for one would
  // run into the time-out.
  if (head || r.status == 304 || r.status / 100 == 1) return r;
  if (r.header("transfer-encoding") == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
      const std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
      // The size line, the data and a CRLF after each: "5\r\nhello\r\n" has eol 1 and size 5, so
      // 10 bytes are needed.
      while (buffer_.size() < eol + 2 + size + 2)
        if (!fill()) return std::nullopt;
      r.body += buffer_.substr(eol + 2, size);
      buffer_.erase(0, eol + 2 + size + 2);
      if (size == 0) return r;
    }
  }
  if (r.count("content-length") != 0) {
    const std::size_t size = std::stoul(r.header("content-length"));
    while (buffer_.size() < size)
      if (!fill()) return std::nullopt;
    r.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return r;
  }
  while (fill()) {
  }
  r.body = std::move(buffer_);
  buffer_.clear();
  return r;
}

bool HttpConnection::closedByPeer(std::chrono::milliseconds wait) {
  const auto saved = wait_;
  wait_ = wait;
  bool closed = false;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
  }
  wait_ = saved;
  return closed;
}

GatewayProgram::GatewayProgram(const std::string& path,
                               std::vector<std::string> flags) {
  char name[] = "/tmp/gopher-http-log-XXXXXX";
  const int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  log_ = name;
  // The port was free a moment ago; another test may take it meanwhile.
  for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
    port_ = freeLoopbackPort();
    std::vector<std::string> argv = {path, "-listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    pid_ = startProgram(argv, log_);
    // A child that does not come to listen is stopped before another port is tried; pid_ -1 keeps
    // the loop going and, after the third try, makes ok() false.
    if (pid_ > 0 && !awaitListener(port_)) {
      stopProgram(pid_);
      pid_ = -1;
    }
  }
}

GatewayProgram::~GatewayProgram() {
  stopProgram(pid_);
  unlink(log_.c_str());
}

std::string GatewayProgram::stop() {
  // Stopping comes before reading, so the log includes what the program writes as it ends.
  stopProgram(pid_);
  pid_ = -1;
  return log();
}

std::string GatewayProgram::log() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<HttpReply> httpGet(int port, const std::string& target,
                                 const std::string& extra) {
  HttpConnection c(port);
  if (!c.ok() || !c.get(target, extra)) return std::nullopt;
  return c.reply();
}

}  // namespace testing_support
