/*
 * Scripts a Gopher server on loopback, runs installed Gopher servers as child processes, and
 * checks a mirrored copy against its original by walking both. In MirrorSite an acceptor thread
 * gives each connection a detached thread running serve(), which reads one selector, records it
 * and picks the reply under mu_, then sends without the lock. cv_ announces new requests and
 * finished connections. The stop pipe wakes the waiting threads at destruction; the release pipe
 * lets held replies go. compareCopy fetches both sides through the client library and gathers the
 * differences as text.
 */
#include "mirror_site.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "fixtures.h"
#include "gopher/gopher.h"
#include "process.h"

namespace testing_support {

MirrorTempDir::MirrorTempDir() {
  char name[] = "/tmp/gopher-mirror-test-XXXXXX";
  path = mkdtemp(name);
}

MirrorTempDir::~MirrorTempDir() { std::filesystem::remove_all(path); }

std::vector<std::string> temporaries(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  // With errors taken in `ec` rather than thrown, a missing directory is simply an empty walk.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().rfind(".gopher-mirror-", 0) == 0)
      found.push_back(it->path().string());
  return found;
}

MirrorSite::MirrorSite() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  // The port in `in` is still 0, so the kernel picks a free one and getsockname reports it. The
  // release pipe is non-blocking so that clear() can empty it without getting stuck.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&in), len) < 0 ||
      listen(fd, 256) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) < 0 ||
      pipe2(stop_, O_CLOEXEC) < 0 ||
      pipe2(release_, O_CLOEXEC | O_NONBLOCK) < 0) {
    if (fd >= 0) close(fd);
    return;
  }
  port_ = ntohs(in.sin_port);
  // Set only after every step above has succeeded: the destructor takes a listener_ below 0 to
  // mean there is no thread to join.
  listener_ = fd;
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
      const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      {
        // Counted before the thread starts, not inside it: otherwise the destructor could see 0
        // while a connection was still about to use this object.
        std::lock_guard<std::mutex> lock(mu_);
        ++active_;
      }
      std::thread([this, conn] {
        serve(conn);
        // Held through the notify: once active_ is 0 the destructor may go on to destroy cv_, and
        // the lock keeps it waiting until notify_all has returned.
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
  // Only the acceptor raises active_, so after the join it can only fall. The descriptors are
  // closed last because serve() polls them until it ends.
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
  // Scripting a selector again restarts its sequence, so the next request gets the first of the
  // new replies.
  served_[selector] = 0;
}

// Later requests for the selector get the `otherwise` reply; those already recorded stay in the
// log.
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
  // A release is for the replies held then: left in the pipe, it would let
  // the next test's holds go at once.
  char drained[64];
  // The read end does not block, so the loop ends once the pipe is empty.
  while (read(release_[0], drained, sizeof drained) > 0) {
  }
}

// Looks at every request since the last clear(), so one that came before this call satisfies it at
// once.
bool MirrorSite::awaitRequest(const std::string& selector,
                              std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, wait, [&] {
    for (const Request& r : requests_)
      if (r.selector == selector) return true;
    return false;
  });
}

// serve() polls for this byte but never reads it, so one call frees all the replies held now, and
// later holds too, until clear() drains the pipe.
void MirrorSite::release() { (void)!write(release_[1], "x", 1); }

void MirrorSite::serve(int conn) {
  std::string got;
  char buf[4096];
  // The selector line may arrive in pieces. Polling the stop pipe as well keeps a client that
  // sends nothing from blocking the destructor.
  while (got.find("\r\n") == std::string::npos) {
    pollfd p[2] = {{conn, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0 || p[1].revents != 0) break;
    const ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t end = got.find("\r\n");
  // Without a whole line there is no request: nothing is recorded and no scripted reply is used
  // up.
  if (end == std::string::npos) {
    close(conn);
    return;
  }
  const std::string selector = got.substr(0, end);
  // A copy, so that set() or remove() can change the scripts while this reply is being sent
  // without the lock.
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before any byte is sent, so a client that has its reply also finds its request in
    // the log.
    requests_.push_back({selector, std::chrono::steady_clock::now()});
    auto it = replies_.find(selector);
    if (it == replies_.end() || it->second.empty()) {
      reply = otherwise_;
    } else {
      std::size_t& n = served_[selector];
      // The last reply repeats: with two scripted, requests 0, 1, 2 and 3 get replies 0, 1, 1 and
      // 1.
      reply = it->second[std::min(n, it->second.size() - 1)];
      ++n;
    }
  }
  cv_.notify_all();
  std::string_view rest = reply.bytes;
  while (!rest.empty()) {
    // A chunk of 0 sends everything as one piece; with 4, ten bytes go out as 4, 4 and 2, with the
    // pause between pieces but not after the last.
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
      // poll takes milliseconds, so a pause count of 2500 waits 2. Waiting on the stop pipe lets
      // the destructor cut the pause short, leaving the rest unsent.
      if (poll(&p, 1, static_cast<int>(reply.pause.count() / 1000)) != 0) break;
    }
  }
  if (reply.then == Then::reset) {
    // Lingering for zero seconds makes close() send a reset instead of an orderly end, so the
    // client sees a connection error.
    linger l{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (reply.then == Then::hold) {
    // Until released, stopped, or the client hangs up.
    pollfd p[3] = {
        {stop_[0], POLLIN, 0}, {release_[0], POLLIN, 0}, {conn, POLLRDHUP, 0}};
    poll(p, 3, -1);
  }
  close(conn);
}

namespace {

const std::string kGophernicus = "/usr/sbin/gophernicus";
const std::string kPygopherd = "/usr/sbin/pygopherd";
const std::string kPygopherdConf = "/etc/pygopherd/pygopherd.conf";
const std::string kSocat = "/usr/bin/socat";
const std::string kUnshare = "/usr/bin/unshare";

// Replaces the first occurrence only; a string without `from` comes back unchanged.
std::string replaced(std::string s, const std::string& from,
                     const std::string& to) {
  const std::size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

namespace {

// How compareCopy treats an item: compares its line as it stands, walks it as a menu, or fetches
// it as a file.
enum class Copied { no, menu, file };

// What a mirror of this server copies, by the item's type and place.
Copied copiedAs(const gopher::Item& item, int port) {
  // An item on another host or port, or a "URL:" link, is not this server's to copy, so its line
  // should stay as it was.
  if (item.Host != "127.0.0.1" || item.Port != port ||
      item.Selector.rfind("URL:", 0) == 0)
    return Copied::no;
  const char t = static_cast<char>(item.Type);
  if (t == '1') return Copied::menu;
  // These types have no file to fetch: 7 is a search, 8 a telnet session and i a line of text.
  if (std::string_view("7238Ti+#!-:~%=*.").find(t) != std::string_view::npos)
    return Copied::no;
  return Copied::file;
}

}  // namespace

// Walks both sites in step, breadth first from the root menus at ports `a` and `b`, pairing items
// by their place in the menu. Each difference adds a line to `problems` and the walk goes on.
// `copy`, when not empty, is a path prefix under which the copied files are found on disk.
Compared compareCopy(int a, int b, bool extras, const std::string& copy) {
  Compared out;
  using Pair = std::pair<gopher::Item, gopher::Item>;
  std::deque<Pair> queue = {
      {gopher::Item{gopher::DIRECTORY, "", "", "127.0.0.1", a, {}},
       gopher::Item{gopher::DIRECTORY, "", "", "127.0.0.1", b, {}}}};
  // Keys are the kind and the original's selector; "m" alone is the root menu. Menus that link
  // back to one another are thus queued once, and the walk ends.
  std::set<std::string> seen = {"m"};
  gopher::FetchOptions options;
  options.IdleTimeout = std::chrono::seconds(20);
  const auto fail = [&](const gopher::Item& item, const std::string& why) {
    out.problems += gopher::Quote(item.Selector) + ": " + why + "\n";
  };
  while (!queue.empty()) {
    const auto [o, c] = queue.front();
    queue.pop_front();
    if (o.Type != gopher::DIRECTORY) {
      auto ob = gopher::FetchFile(o, options);
      auto cb = gopher::FetchFile(c, options);
      if (!ob || !cb) {
        fail(o, !ob ? ob.error().message() : cb.error().message());
        continue;
      }
      const std::string want = testing_support::readAll(*ob);
      const std::string got = testing_support::readAll(*cb);
      ++out.files;
      // When the served bytes differ, the file on disk decides: if it matches the original, the
      // copy is right and the server altered it in sending, so it goes to `rewritten` rather than
      // `problems`.
      if (got != want && !copy.empty()) {
        std::string path = copy;
        for (std::size_t i = 0; i < c.Selector.size(); ++i) {
          // Undoes percent-encoding to get the file's path: in "a%20b" the % at 1 yields a space,
          // i moves to 3, and the loop goes on with "b" at 4. A % without two characters after it
          // is kept.
          if (c.Selector[i] == '%' && i + 2 < c.Selector.size()) {
            path += static_cast<char>(
                std::stoi(c.Selector.substr(i + 1, 2), nullptr, 16));
            i += 2;
          } else {
            path += c.Selector[i];
          }
        }
        std::ifstream in(path, std::ios::binary);
        if (std::string(std::istreambuf_iterator<char>(in), {}) == want) {
          out.rewritten.push_back(o.Selector);
          continue;
        }
      }
      if (got != want)
        fail(o, "the copy " + gopher::Quote(c.Selector) + " gives " +
                    std::to_string(got.size()) + " bytes, not the " +
                    std::to_string(want.size()) + " of the original");
      continue;
    }
    auto om = gopher::FetchDirectory(o, options);
    auto cm = gopher::FetchDirectory(c, options);
    if (!om || !cm) {
      fail(o, !om ? om.error().message() : cm.error().message());
      continue;
    }
    ++out.menus;
    // Lines are paired by index, so with a line missing or added every later pair would be wrong;
    // the whole menu is reported once instead.
    if (om->Items.size() != cm->Items.size()) {
      fail(o, std::to_string(cm->Items.size()) + " lines in the copy, not " +
                  std::to_string(om->Items.size()) + ":\n" +
                  gopher::ToText(*cm).value());
      continue;
    }
    for (std::size_t i = 0; i < om->Items.size(); ++i) {
      gopher::Item oi = om->Items[i];
      const gopher::Item& ci = cm->Items[i];
      const Copied k = copiedAs(oi, a);
      if (k == Copied::no) {
        // `oi` is a copy, so the fetched menu keeps its extras; only the original's side is
        // cleared, and the mirror's item is compared as it stands.
        if (!extras) oi.Extras.clear();
        if (!(oi == ci))
          fail(o, "line " + std::to_string(i) + " is " +
                      gopher::MarshalText(ci).value() + ", not " +
                      gopher::MarshalText(oi).value());
        continue;
      }
      // The selectors are not compared, since the mirror may name its files differently; type,
      // description and the copy's own address must be right. A pair is followed only when they
      // are.
      if (oi.Type != ci.Type || oi.Description != ci.Description ||
          ci.Host != "127.0.0.1" || ci.Port != b)
        fail(o, "line " + std::to_string(i) + " is " +
                    gopher::MarshalText(ci).value());
      else if (seen.insert((k == Copied::menu ? "m" : "f") + oi.Selector)
                   .second)
        queue.push_back({oi, ci});
    }
  }
  return out;
}

// Names gather over as many reads as needed, and `enough` is asked before each wait, first with an
// empty list.
bool awaitEvents(
    int inotify,
    const std::function<bool(const std::vector<std::string>&)>& enough,
    std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::vector<std::string> names;
  alignas(inotify_event) char buf[4096];
  while (!enough(names)) {
    // Worked out anew each round from a fixed deadline, so a steady run of events cannot stretch
    // the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{inotify, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    const ssize_t n = read(inotify, buf, sizeof buf);
    // One read can return several records of different lengths, each a fixed header and `len`
    // bytes of name with its padding. A record without a name has a `len` of 0.
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len > 0) names.emplace_back(e->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return true;
}

bool RealServer::installed(Kind kind) {
  // gophernicus serves one connection on its standard input and output, so socat is needed to
  // listen for it.
  if (kind == Kind::gophernicus)
    return access(kGophernicus.c_str(), X_OK) == 0 &&
           access(kSocat.c_str(), X_OK) == 0;
  return access(kPygopherd.c_str(), X_OK) == 0 &&
         access(kPygopherdConf.c_str(), R_OK) == 0;
}

RealServer::RealServer(Kind kind, const std::string& root,
                       const std::string& work, const std::string& extra) {
  if (!installed(kind)) return;
  const int port = freeLoopbackPort();
  const std::string log = work + "/server.log";
  std::vector<std::string> argv;
  if (kind == Kind::gophernicus) {
    const bool rootUser = geteuid() == 0;
    // `extra` is joined straight to the last flag, so it must begin with a space of its own.
    const std::string exec = "EXEC:" + kGophernicus + " -h 127.0.0.1 -p " +
                             std::to_string(port) + " -r " + root + " -nv -nm" +
                             extra + (rootUser ? ",su=nobody" : "");
    // -s: gophernicus exits with status 1 after an error page, which
    // socat would take for an error of its own and drop the page unsent.
    argv = {kSocat, "-s",
            "TCP-LISTEN:" + std::to_string(port) +
                ",bind=127.0.0.1,reuseaddr,fork,backlog=128",
            exec};
    // Only root can make the IPC namespace, which keeps the server's System V shared memory apart
    // from the host's.
    if (rootUser) argv.insert(argv.begin(), {kUnshare, "--ipc"});
  } else {
    std::ifstream in(kPygopherdConf);
    std::string c{std::istreambuf_iterator<char>(in), {}};
    // The newlines in each pattern make it match a whole line; a setting worded otherwise in the
    // installed file keeps its value.
    c = replaced(c, "\nport = 70\n",
                 "\nport = " + std::to_string(port) +
                     "\ninterface = 127.0.0.1\nservername = 127.0.0.1\n");
    c = replaced(c, "\nusechroot = yes\n", "\nusechroot = no\n");
    c = replaced(c, "\nroot = /var/gopher\n", "\nroot = " + root + "\n");
    c = replaced(c, "\nlogmethod = syslog\n", "\nlogmethod = none\n");
    c = replaced(c, "\npidfile = /var/run/pygopherd/pygopherd.pid\n",
                 "\npidfile = " + work + "/pygopherd.pid\n");
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // server reads it.
    std::ofstream(work + "/pygopherd.conf") << c;
    argv = {kPygopherd, work + "/pygopherd.conf"};
  }
  pid_ = startProgram(argv, log);
  // Set only once the server accepts connections, so a failed start leaves port_ at its initial
  // value.
  if (pid_ > 0 && awaitListener(port)) port_ = port;
}

RealServer::~RealServer() { stopProgram(pid_); }

void MirrorSiteTest::SetUp() {
  ASSERT_TRUE(site.ok());
  port = std::to_string(site.port());
  uri = "gopher://127.0.0.1:" + port + "/";
  // An empty robots.txt gives a client no rules, where the `otherwise` reply might be read as
  // some.
  site.set("robots.txt", MirrorSite::Reply{""});
}

std::string MirrorSiteTest::local(const std::string& selector) const {
  return selector + "\t127.0.0.1\t" + port + "\r\n";
}

// `lines` must end in a CRLF, or be empty, for the closing "." to stand on a line of its own.
void MirrorSiteTest::menu(const std::string& selector,
                          const std::string& lines) {
  site.set(selector, MirrorSite::Reply{lines + ".\r\n"});
}

}  // namespace testing_support
