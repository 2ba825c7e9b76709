/*
 * Turns a selector into a Reply that owns whatever its sending needs. Answer reduces the path to
 * plain components, opens it beneath the root and picks the form: an open descriptor for a file,
 * ready text for an error or a search, or a folder's gophermap by way of Site::menu. A small
 * gophermap comes from the Site's cache as shared text; a big one becomes a MenuStream, whose Next
 * is called until it gives false. Both replace placeholders with the same function and end with
 * the "." line. The cache has no lock, so a Site must stay on one thread.
 */
#include "reply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "beneath.h"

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
  // Both names are six bytes long, so one length skips either, and the second letter tells them
  // apart.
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
      // For "ab@PO" with more to come, "ab" is already in `out` and 3 is returned: the caller must
      // present "@PO" again in front of the next bytes. At most five bytes are ever held back.
      return rest.size();
    } else {
      // Only this '@' is passed over, since the next byte may begin a real placeholder: "@@HOST@"
      // gives '@' and then the host.
      out += '@';
      ++at;
    }
  }
  return 0;
}

// Whether `rel` opens beneath `dir` as a regular file, as Answer serves it.
bool servesAFile(int dir, const std::string& rel) {
  // Opening the file, not just looking at its type, also leaves out one that this process may not
  // read.
  const int fd = openBeneath(dir, rel);
  struct stat st {};
  const bool file = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (fd >= 0) close(fd);
  return file;
}

// A byte that would end a menu line's field (TAB) or the line itself.
bool breaksAField(std::string_view text) {
  return text.find_first_of("\t\r\n") != std::string_view::npos;
}

std::string errorMenu(std::string_view text) {
  std::string menu = "3";
  menu += text;
  menu += "\t\terror.host\t1\r\n.\r\n";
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
  // The read lands behind the held bytes. No file (fd_ is -1) and a failed read both count as the
  // end, so the menu is still closed by its "." line.
  const ssize_t n =
      fd_ >= 0 ? readAt(fd_, buf_.get() + held_, kChunk - held_, next_) : 0;
  const bool end = n <= 0;
  if (n > 0) next_ += n;
  const std::string_view in(buf_.get(), held_ + (n > 0 ? n : 0));
  held_ = 0;
  // Held bytes begin with '@', so a chunk without one came wholly from this read and its range in
  // the file is exact: 100 bytes read at offset 500 give [500, 600).
  if (!in.empty() && std::memchr(in.data(), '@', in.size()) == nullptr) {
    from = next_ - static_cast<off_t>(in.size());
    to = next_;
    return true;
  }
  held_ = replace(out, in, end, host_, port_);
  // `in` looks into buf_, so this must follow the replacing. The ranges can overlap in a short
  // chunk: "x@HO" moves three bytes down by one.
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
  // The descriptor has one owner; left in `other`, it would be closed twice.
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

std::string Site::search(std::string_view query) {
  std::string menu = "iFiles matching \"";
  for (char c : query) menu += breaksAField({&c, 1}) ? ' ' : c;
  menu += "\":\t\terror.host\t1\r\n";
  std::error_code ec;
  // An error from the walk ends it without throwing; the matches found so far still go out as a
  // complete menu.
  for (auto it = fs::recursive_directory_iterator(root_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    // The query is matched as one substring, case included; an empty one matches every name.
    if (name == "gophermap" || name.find(query) == std::string::npos) continue;
    // Lexically: fs::relative would resolve a link, to where it points.
    const std::string rel = path.lexically_relative(root_).generic_string();
    // A name that would break its line is left out, and so is what Answer
    // would not serve (a link out of the root).
    if (breaksAField(rel) || !servesAFile(rootFd_, rel)) continue;
    for (std::string_view piece :
         {std::string_view("0"), std::string_view(name),
          std::string_view("\t/"), std::string_view(rel),
          std::string_view("\t"), std::string_view(host_),
          std::string_view("\t"), std::string_view(port_)})
      menu += piece;
    menu += "\r\n";
  }
  menu += ".\r\n";
  return menu;
}

Reply Site::menu(int fd, const std::string& key) {
  Reply r;
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  // Without a regular file the stream gets -1 and makes an empty menu. It keeps views of host_ and
  // port_, so the Site must outlive the reply.
  if (fd < 0 || st.st_size > kPrepared) {
    r.menu = std::make_unique<MenuStream>(fd, host_, port_);
    return r;
  }
  const std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
      st.st_mtim.tv_nsec;
  const auto hit = menus_.find(key);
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
    // The file may have shrunk since fstat; what was read is then served.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  text.resize(got);
  auto out = std::make_shared<std::string>();
  out->reserve(text.size() + text.size() / 8 + 3);
  replace(*out, text, true, host_, port_);
  out->append(".\r\n");
  // The stale entry's bytes are given back before the limit is tested. Replies still being sent
  // keep the old text alive through their shared pointer.
  if (hit != menus_.end()) {
    cachedBytes_ -= hit->second.reply->size();
    menus_.erase(hit);
  }
  // Nothing is evicted to make room: a menu that does not fit is served all the same and prepared
  // again next time.
  if (cachedBytes_ + out->size() <= kCacheBytes) {
    cachedBytes_ += out->size();
    menus_.emplace(key,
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
    r.own = search(query);
    return r;
  }
  // The path as components beneath the root. The opening refuses every
  // way out; ".." is refused before it, even one that would stay inside.
  std::string rel;
  // Empty parts and "." drop out, so "/docs//a/./b/" becomes "docs/a/b", and "" or "/" leaves
  // `rel` empty, which is the root itself.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\0') != std::string_view::npos) {
      r.own = errorMenu("no such selector");
      return r;
    }
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  const int fd = openBeneath(rootFd_, rel);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    const std::string gophermap =
        rel.empty() ? "gophermap" : rel + "/gophermap";
    // menu takes over the descriptor, even a -1 for a folder without a gophermap.
    return menu(openBeneath(rootFd_, gophermap), gophermap);
  }
  if (fd >= 0 && S_ISREG(st.st_mode)) {
    r.file = fd;
    return r;
  }
  if (fd >= 0) close(fd);
  r.own = errorMenu("no such selector");
  return r;
}

}  // namespace serve
