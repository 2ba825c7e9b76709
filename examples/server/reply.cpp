#include "reply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace serve {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
// Menus up to this size are prepared once and kept; bigger ones stream.
constexpr off_t kPrepared = 1 << 20;
constexpr std::size_t kCacheBytes = 64 << 20;

ssize_t readAt(int fd, char* buf, std::size_t n, off_t at) {
  for (;;) {
    const ssize_t got = pread(fd, buf, n, at);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Appends `in` to `out` with the placeholders replaced; returns how many
// bytes at the end might begin one and wait for more (0 at the end).
std::size_t replace(std::string& out, std::string_view in, bool end,
                    std::string_view host, std::string_view port) {
  constexpr std::string_view kHost = "@HOST@", kPort = "@PORT@";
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
    } else if (!end && rest.size() < kHost.size() &&
               (kHost.starts_with(rest) || kPort.starts_with(rest))) {
      return rest.size();
    } else {
      out += '@';
      ++at;
    }
  }
  return 0;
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
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || name == "gophermap") continue;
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

}  // namespace

MenuStream::~MenuStream() {
  if (fd_ >= 0) close(fd_);
}

bool MenuStream::Next(std::string& out, off_t& from, off_t& to) {
  out.clear();
  from = to = 0;
  if (done_) return false;
  if (!buf_) buf_ = std::make_unique<char[]>(kChunk);
  const ssize_t n =
      fd_ >= 0 ? readAt(fd_, buf_.get() + held_, kChunk - held_, next_) : 0;
  const bool end = n <= 0;
  if (n > 0) next_ += n;
  const std::string_view in(buf_.get(), held_ + (n > 0 ? n : 0));
  held_ = 0;
  if (!in.empty() && std::memchr(in.data(), '@', in.size()) == nullptr) {
    from = next_ - static_cast<off_t>(in.size());
    to = next_;
    return true;
  }
  held_ = replace(out, in, end, host_, port_);
  if (held_ > 0) std::memmove(buf_.get(), in.data() + in.size() - held_, held_);
  if (!end) return true;
  out.append(".\r\n");
  done_ = true;
  return false;
}

Reply::Reply(Reply&& other) noexcept
    : prepared(std::move(other.prepared)),
      own(std::move(other.own)),
      file(other.file),
      from(other.from),
      to(other.to),
      menu(std::move(other.menu)) {
  other.file = -1;
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (file >= 0) close(file);
    prepared = std::move(other.prepared);
    own = std::move(other.own);
    file = other.file;
    from = other.from;
    to = other.to;
    menu = std::move(other.menu);
    other.file = -1;
  }
  return *this;
}

Reply::~Reply() {
  if (file >= 0) close(file);
}

Reply Site::menu(const std::string& gophermap) {
  Reply r;
  const int fd = open(gophermap.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) < 0 || st.st_size > kPrepared) {
    r.menu = std::make_unique<MenuStream>(fd, host_, port_);
    return r;
  }
  const std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
      st.st_mtim.tv_nsec;
  const auto hit = menus_.find(gophermap);
  if (hit != menus_.end() && hit->second.ino == st.st_ino &&
      hit->second.size == static_cast<std::uint64_t>(st.st_size) &&
      hit->second.mtime == mtime) {
    close(fd);
    r.prepared = hit->second.reply;
    return r;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = readAt(fd, text.data() + got, text.size() - got,
                             static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  text.resize(got);
  auto out = std::make_shared<std::string>();
  out->reserve(text.size() + text.size() / 8 + 3);
  replace(*out, text, true, host_, port_);
  out->append(".\r\n");
  if (hit != menus_.end()) {
    cachedBytes_ -= hit->second.reply->size();
    menus_.erase(hit);
  }
  if (cachedBytes_ + out->size() <= kCacheBytes) {
    cachedBytes_ += out->size();
    menus_.emplace(gophermap,
                   Cached{static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_size), mtime, out});
  }
  r.prepared = std::move(out);
  return r;
}

Reply Site::Answer(std::string_view selector) {
  Reply r;
  const std::size_t tab = selector.find('\t');
  const std::string_view path = selector.substr(0, tab);
  const std::string_view query =
      tab == std::string_view::npos ? "" : selector.substr(tab + 1);

  if (path == "/search") {
    r.own = searchMenu(root_, query, host_, port_);
    return r;
  }
  fs::path target = root_;
  for (const auto& part : fs::path(std::string(path)).relative_path()) {
    if (part == "..") {
      r.own = errorMenu("no such selector");
      return r;
    }
    target /= part;
  }
  struct stat st {};
  const bool found = stat(target.c_str(), &st) == 0;
  if (found && S_ISDIR(st.st_mode))
    return menu((target / "gophermap").string());
  if (found && S_ISREG(st.st_mode)) {
    // A file that cannot be opened closes the connection unanswered.
    r.file = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    return r;
  }
  r.own = errorMenu("no such selector");
  return r;
}

}  // namespace serve
