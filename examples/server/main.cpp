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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::error_code ec;
  std::string data(static_cast<std::size_t>(fs::file_size(p, ec)), '\0');
  if (ec) return {};
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos;
       at += to.size())
    s.replace(at, from.size(), to);
}

std::string errorMenu(std::string_view text) {
  std::string menu = "3";
  menu += text;
  menu += "\t\terror.host\t1\r\n.\r\n";
  return menu;
}

// The reply for one selector; nothing outside ROOT can be named.
std::string reply(const fs::path& root, std::string_view selector,
                  const std::string& self) {
  const std::size_t tab = selector.find('\t');
  const std::string_view path = selector.substr(0, tab);
  const std::string_view query =
      tab == std::string_view::npos ? "" : selector.substr(tab + 1);

  if (path == "/search") {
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
      menu += '\t';
      menu += self;
      menu += "\r\n";
    }
    menu += ".\r\n";
    return menu;
  }

  fs::path target = root;
  for (const auto& part : fs::path(std::string(path)).relative_path()) {
    if (part == "..") return errorMenu("no such selector");
    target /= part;
  }
  std::error_code ec;
  if (fs::is_directory(target, ec)) {
    std::string menu = readFile(target / "gophermap");
    const std::size_t colon = self.find('\t');
    replaceAll(menu, "@HOST@", self.substr(0, colon));
    replaceAll(menu, "@PORT@", self.substr(colon + 1));
    menu += ".\r\n";
    return menu;
  }
  if (fs::is_regular_file(target, ec)) return readFile(target);
  return errorMenu("no such selector");
}

// Replies are made once per selector and then served from memory, so that
// they go out at full speed however often they are asked for.
std::string_view cachedReply(const fs::path& root, std::string_view selector,
                             const std::string& self) {
  static std::map<std::string, std::string, std::less<>> cache;
  if (selector.rfind("/search", 0) == 0) {
    static std::string search;
    search = reply(root, selector, self);
    return search;
  }
  auto it = cache.find(selector);
  if (it == cache.end())
    it =
        cache.emplace(std::string(selector), reply(root, selector, self)).first;
  return it->second;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [--port N] [--idle SECONDS]\n",
                 argv[0]);
    return 2;
  }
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
  std::string self = "127.0.0.1\t";
  self += std::to_string(ntohs(addr.sin_port));
  std::printf("listening on 127.0.0.1:%d\n", ntohs(addr.sin_port));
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
      sendAll(conn, cachedReply(root, std::string_view(request).substr(0, end),
                                self));
    close(conn);
  }
}
