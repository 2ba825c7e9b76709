// gopher-serve: a tiny static gopher server on loopback, for the demo and
// the comparison scripts. It serves one folder:
//
//   gopher-serve ROOT [--port N] [--idle SECONDS]
//
// A selector names a path under ROOT. A folder answers with its file
// "gophermap", in which @HOST@ and @PORT@ stand for this server; a file
// answers with its bytes. "/search<TAB>words" answers a menu of the files
// whose names hold the words. It prints "listening on 127.0.0.1:PORT" once
// ready, serves one connection at a time, and exits after --idle seconds
// (default 60) without a connection.
//
// Replies stream from disk by sendfile, a gophermap read once to find its
// placeholders, so that a reply of gigabytes goes out at the speed of the
// page cache and the server stays a few megabytes in size.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

// False once the peer is gone: the rest of the reply is dropped.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Owns a descriptor, so that every path of a reply closes its file.
struct File {
  int fd;
  explicit File(const fs::path& p)
      : fd(open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd >= 0) close(fd);
  }
};

ssize_t readAt(int fd, char* buf, std::size_t n, off_t at) {
  for (;;) {
    const ssize_t got = pread(fd, buf, n, at);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Bytes of a file that this process has also read into `bytes`: sendfile
// passes them from the page cache to the socket without a copy, and where
// the file system cannot, they go from the buffer.
bool sendStored(int conn, int fd, off_t at, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = sendfile(conn, fd, &at, bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
      return sendAll(conn, bytes);
    } else {
      return false;
    }
  }
  return true;
}

// A file's bytes as they are, by sendfile; where the file system cannot (a
// pipe, /proc), by a read and send loop.
void sendFile(int conn, const fs::path& p) {
  File file(p);
  if (file.fd < 0) return;
  for (;;) {
    const ssize_t n = sendfile(conn, file.fd, nullptr, 1 << 30);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) break;
    return;
  }
  const auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    const ssize_t n = read(file.fd, buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!sendAll(conn,
                 std::string_view(buf.get(), static_cast<std::size_t>(n))))
      return;
  }
}

// A gophermap with @HOST@ and @PORT@ replaced as it streams, then the "."
// line. A read without a '@' goes out as it is on disk; one with goes
// through a buffer that takes the replacements. A placeholder may be cut by
// the end of a read: the bytes from a '@' that could still begin one wait
// for the next read.
void sendMenu(int conn, const fs::path& p, std::string_view host,
              std::string_view port) {
  constexpr std::string_view kHost = "@HOST@", kPort = "@PORT@";
  File file(p);
  std::string out;
  out.reserve(kChunk + kChunk / 2);
  if (file.fd >= 0) {
    const auto buf = std::make_unique<char[]>(kChunk);
    std::size_t held = 0;  // bytes kept from the last read
    off_t next = 0;        // the file offset just past the bytes read
    bool eof = false;
    while (!eof) {
      const ssize_t n = readAt(file.fd, buf.get() + held, kChunk - held, next);
      if (n > 0)
        next += n;
      else
        eof = true;
      const std::string_view in(buf.get(), held + (n > 0 ? n : 0));
      held = 0;
      if (!in.empty() && std::memchr(in.data(), '@', in.size()) == nullptr) {
        if (!out.empty() && !sendAll(conn, out)) return;
        out.clear();
        if (!sendStored(conn, file.fd, next - static_cast<off_t>(in.size()),
                        in))
          return;
        continue;
      }
      std::size_t at = 0;
      while (at < in.size()) {
        const void* found = std::memchr(in.data() + at, '@', in.size() - at);
        const std::size_t mark =
            found ? static_cast<std::size_t>(static_cast<const char*>(found) -
                                             in.data())
                  : in.size();
        out.append(in.substr(at, mark - at));
        at = mark;
        if (at == in.size()) break;
        const std::string_view rest = in.substr(at);
        if (rest.starts_with(kHost) || rest.starts_with(kPort)) {
          out.append(rest[1] == 'H' ? host : port);
          at += kHost.size();
        } else if (!eof && rest.size() < kHost.size() &&
                   (kHost.starts_with(rest) || kPort.starts_with(rest))) {
          std::memmove(buf.get(), rest.data(), rest.size());
          held = rest.size();
          break;
        } else {
          out += '@';
          ++at;
        }
      }
      if (out.size() >= kChunk) {
        if (!sendAll(conn, out)) return;
        out.clear();
      }
    }
  }
  out.append(".\r\n");
  sendAll(conn, out);
}

std::string errorMenu(std::string_view text) {
  std::string menu = "3";
  menu += text;
  menu += "\t\terror.host\t1\r\n.\r\n";
  return menu;
}

std::string searchMenu(const fs::path& root, std::string_view query,
                       std::string_view host, std::string_view port) {
  std::string menu = "iFiles matching \"";
  menu += query;
  menu += "\":\t\terror.host\t1\r\n";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name == "gophermap") continue;
    if (name.find(query) == std::string::npos) continue;
    for (std::string_view piece :
         {std::string_view("0"), std::string_view(name),
          std::string_view("\t/")})
      menu += piece;
    menu += fs::relative(entry.path(), root).generic_string();
    for (std::string_view piece :
         {std::string_view("\t"), host, std::string_view("\t"), port})
      menu += piece;
    menu += "\r\n";
  }
  menu += ".\r\n";
  return menu;
}

// Answers one selector; nothing outside ROOT can be named.
void reply(int conn, const fs::path& root, std::string_view selector,
           std::string_view host, std::string_view port) {
  const std::size_t tab = selector.find('\t');
  const std::string_view path = selector.substr(0, tab);
  const std::string_view query =
      tab == std::string_view::npos ? "" : selector.substr(tab + 1);

  if (path == "/search") {
    sendAll(conn, searchMenu(root, query, host, port));
    return;
  }
  fs::path target = root;
  for (const auto& part : fs::path(std::string(path)).relative_path()) {
    if (part == "..") {
      sendAll(conn, errorMenu("no such selector"));
      return;
    }
    target /= part;
  }
  std::error_code ec;
  if (fs::is_directory(target, ec))
    sendMenu(conn, target / "gophermap", host, port);
  else if (fs::is_regular_file(target, ec))
    sendFile(conn, target);
  else
    sendAll(conn, errorMenu("no such selector"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [--port N] [--idle SECONDS]\n",
                 argv[0]);
    return 2;
  }
  // A reader that leaves early must not end the server: sendfile has no
  // MSG_NOSIGNAL.
  signal(SIGPIPE, SIG_IGN);
  const fs::path root = fs::absolute(argv[1]);
  int port = 0, idle = 60;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle") == 0) idle = std::atoi(argv[i + 1]);
  }

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) < 0 ||
      listen(listener, 64) < 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    std::perror("listen on 127.0.0.1");
    return 1;
  }
  const std::string host = "127.0.0.1";
  const std::string portText = std::to_string(ntohs(addr.sin_port));
  std::printf("listening on %s:%s\n", host.c_str(), portText.c_str());
  std::fflush(stdout);

  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, idle * 1000) <= 0) return 0;
    const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n") == std::string::npos && request.size() < 4096) {
      pollfd c{conn, POLLIN, 0};
      if (poll(&c, 1, 5000) <= 0) break;
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t end = request.find("\r\n");
    if (end != std::string::npos)
      reply(conn, root, std::string_view(request).substr(0, end), host,
            portText);
    close(conn);
  }
}
