#include "dns_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "server.h"

// Present in a build with LeakSanitizer.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace testing_support {

namespace {

// Scripts and counts are keyed by this form, since DNS names compare without regard to case.
std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// High byte first, the network's order: 0x0102 becomes the bytes 1 and 2.
void put16(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

// Reads two bytes, so the caller must have checked that at + 1 is inside the string.
unsigned get16(const std::string& s, std::size_t at) {
  return (static_cast<unsigned char>(s[at]) << 8) |
         static_cast<unsigned char>(s[at + 1]);
}

}  // namespace

DnsServer::DnsServer(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  // For port 0 the kernel picks a free port, and getsockname writes it into in, where port_ is
  // read from.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&in), len) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) < 0) {
    why_ = "binding 127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return;
  }
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) {
    why_ = std::string("eventfd: ") + strerror(errno);
    close(fd);
    return;
  }
  // Room for a burst of queries, as a crowd of lookups at once sends.
  const int room = 4 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  // Handed over only once the eventfd exists; the failing returns above close fd themselves.
  fd_ = fd;
  port_ = ntohs(in.sin_port);
  thread_ = std::thread([this] { serve(); });
}

DnsServer::~DnsServer() {
  if (thread_.joinable()) {
    (void)eventfd_write(stop_, 1);
    // The thread polls both descriptors, so it must end before they are closed.
    thread_.join();
  }
  if (fd_ >= 0) close(fd_);
  if (stop_ >= 0) close(stop_);
}

void DnsServer::script(const std::string& name, Type type,
                       std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces the replies but not the count: a name already asked twice goes on at index 2 of the
  // new list, or at its last reply if that is shorter.
  scripts_[{lower(name), type}] = std::move(replies);
}

void DnsServer::script(const std::string& name, std::vector<Reply> replies) {
  std::vector<Reply> v4, v6;
  for (const Reply& r : replies) {
    // Both lists get an entry for every reply, which keeps their steps aligned. A reply with only
    // IPv4 addresses thus leaves an AAAA entry with the same code and no addresses.
    Reply four{r.code, {}}, six{r.code, {}};
    for (const std::string& a : r.addresses)
      (a.find(':') == std::string::npos ? four : six).addresses.push_back(a);
    v4.push_back(four);
    v6.push_back(six);
  }
  script(name, Type::A, std::move(v4));
  script(name, Type::AAAA, std::move(v6));
}

int DnsServer::queries(const std::string& name) const {
  return queries(name, Type::A) + queries(name, Type::AAAA);
}

int DnsServer::queries(const std::string& name, Type type) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find({lower(name), type});
  return it == counts_.end() ? 0 : it->second;
}

int DnsServer::queries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

bool DnsServer::waitForQueries(int count,
                               std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts from the server's start, not from this call, so it returns true at once if enough have
  // come, and false when the wait runs out.
  return arrived_.wait_for(lock, wait, [&] { return total_ >= count; });
}

void DnsServer::serve() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
  char buf[1500];
  for (;;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Looked at before the socket, so a stop wins over queries still queued.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    if (auto out = reply(std::string(buf, static_cast<std::size_t>(n))))
      sendto(fd_, out->data(), out->size(), 0,
             reinterpret_cast<sockaddr*>(&from), len);
  }
}

std::optional<std::string> DnsServer::reply(const std::string& query) {
  // The header takes 12 bytes, and bytes 4 and 5 hold the number of questions. A query dropped
  // here or while parsing gets no answer and is not counted.
  if (query.size() < 12 || get16(query, 4) != 1) return std::nullopt;
  // The question: labels up to the root, then type and class.
  std::string name;
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) {
    const std::size_t len = static_cast<unsigned char>(query[at]);
    // A label has at most 63 bytes; a larger value would be a compression pointer or reserved. The
    // second test makes sure that a byte follows the label for the next length.
    if (len > 63 || at + 1 + len >= query.size()) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(query, at + 1, len);
    at += 1 + len;
  }
  // Room for the root byte, the type and the class. For "a.b" the labels fill bytes 12 to 15, at
  // is 16 and the question ends at 21.
  if (at + 5 > query.size()) return std::nullopt;
  const auto type = static_cast<Type>(get16(query, at + 1));
  const std::size_t questionEnd = at + 5;
  name = lower(name);

  // What a name or type without a script gets.
  Reply r{Reply::Code::nameError, {}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // n is the count before this query. With two replies scripted, the queries get replies 0, 1, 1
    // and so on: the last one repeats.
    const int n = counts_[{name, type}]++;
    ++total_;
    auto it = scripts_.find({name, type});
    if (it != scripts_.end() && !it->second.empty())
      r = it->second[std::min<std::size_t>(static_cast<std::size_t>(n),
                                           it->second.size() - 1)];
  }
  // Comes before the silent return, so that waiters also learn of queries that get no answer.
  arrived_.notify_all();
  if (r.code == Reply::Code::silent) return std::nullopt;

  std::vector<std::string> rdata;
  if (r.code == Reply::Code::noError) {
    for (const std::string& a : r.addresses) {
      unsigned char bytes[16];
      const int family = type == Type::A ? AF_INET : AF_INET6;
      // An address that does not parse in the family asked for is left out of the answer.
      if (inet_pton(family, a.c_str(), bytes) != 1) continue;
      rdata.emplace_back(reinterpret_cast<char*>(bytes),
                         family == AF_INET ? 4 : 16);
    }
  }
  std::string out;
  out.append(query, 0, 2);  // the id
  // A response, the query's opcode and RD, recursion available, the code.
  const unsigned flags = 0x8000 | (get16(query, 2) & 0x7900) | 0x0080 |
                         static_cast<unsigned>(r.code);
  // Query flags of 0x0100, recursion desired, become 0x8180 with the reply's code in the low bits.
  put16(out, flags);
  // One question, the answers, and no authority or additional records.
  put16(out, 1);
  put16(out, static_cast<unsigned>(rdata.size()));
  put16(out, 0);
  put16(out, 0);
  // Copied as it came, so the asker sees its own spelling and not the lowered name.
  out.append(query, 12, questionEnd - 12);
  for (const std::string& d : rdata) {
    // The two top bits mark a pointer, and the rest is offset 12, where the question starts.
    put16(out, 0xc00c);  // the question's name
    put16(out, static_cast<unsigned>(type));
    put16(out, 1);            // IN
    put16(out, r.ttl >> 16);  // TTL
    put16(out, r.ttl & 0xffff);
    put16(out, static_cast<unsigned>(d.size()));
    out += d;
  }
  return out;
}

std::string mountText(const std::string& path, const std::string& text) {
  char name[] = "/tmp/gopher-mount-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return std::string("mkstemp: ") + strerror(errno);
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  const bool mounted =
      written && mount(name, path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  // Saved before unlink(), which may change errno.
  const int err = errno;
  // The bind mount holds on to the file itself, so its name in /tmp can go at once.
  unlink(name);
  return mounted ? "" : "bind-mounting " + path + ": " + strerror(err);
}

std::optional<std::string> withNameServer(
    const std::function<std::string(DnsServer& dns)>& body, std::string& why,
    const std::string& hosts, const std::string& options) {
  return inLoopbackNamespace(
      [&] {
        // Setup failures start with \x01, which sets them apart from the text that body returns.
        if (unshare(CLONE_NEWNS) < 0)
          return std::string("\x01unshare(CLONE_NEWNS): ") + strerror(errno);
        // Has to come before the mounts below: under a shared / they would spread to the namespace
        // this one was copied from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
          return std::string("\x01making / private: ") + strerror(errno);
        std::string conf = "nameserver 127.0.0.1\n";
        if (!options.empty()) conf += "options " + options + "\n";
        for (const auto& [path, text] :
             {std::pair{"/etc/hosts", hosts}, {"/etc/resolv.conf", conf}})
          if (std::string failed = mountText(path, text); !failed.empty())
            return "\x01" + failed;
        std::string result;
        {
          // The inner block ends the server and joins its thread before the leak check runs.
          DnsServer dns;
          if (!dns.ok()) return "\x01" + dns.why();
          result = body(dns);
        }
        // The child ends by _exit, where LeakSanitizer would not look.
        if (__lsan_do_recoverable_leak_check != nullptr &&
            __lsan_do_recoverable_leak_check() != 0)
          result += "\n[LeakSanitizer found leaks]";
        return result;
      },
      why);
}

}  // namespace testing_support
