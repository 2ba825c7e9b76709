#include "manifest.h"

#include <errno.h>   // errno
#include <fcntl.h>   // O_*
#include <string.h>  // strerror
#include <unistd.h>  // write, read

#include <charconv>  // std::from_chars
#include <ctime>     // gmtime_r

#include "digest.h"

namespace mirror {

namespace {

constexpr std::string_view kHeader = "gopher-mirror manifest 1";
constexpr std::string_view kJournal = "manifest";

std::string escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '%' || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    unsigned v = 0;
    const auto [end, ec] =
        std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    if (ec != std::errc() || end != s.data() + i + 3) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

// Every '/' parts two names: "/a", "a//b" and "a/" hold an empty one,
// which unfit() refuses.
Path splitPath(std::string_view s) {
  Path path;
  if (s.empty()) return path;
  for (;;) {
    const std::size_t slash = s.find('/');
    path.emplace_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return path;
    s.remove_prefix(slash + 1);
  }
}

std::string line(const Entry& e) {
  std::string out;
  out += e.menu ? 'm' : 'f';
  for (const std::string& f :
       {e.host, std::to_string(e.port), e.selector, pathText(e.path),
        std::string(1, e.type), std::to_string(e.size), e.digest, e.when,
        std::string(e.ok ? "ok" : "failed"), e.message, e.checked, e.stamp}) {
    out += '\t';
    out += escaped(f);
  }
  out += '\n';
  return out;
}

gopher::Error broken(std::string_view why) {
  return gopher::Error(
      gopher::ErrorKind::Invalid,
      std::string(kStateDir) + "/manifest: " + std::string(why));
}

}  // namespace

std::string entryKey(bool menu, std::string_view host, std::int64_t port,
                     std::string_view selector) {
  std::string key(1, menu ? 'm' : 'f');
  key += host;
  key += '\t';
  key += std::to_string(port);
  key += '\t';
  key += selector;
  return key;
}

std::string Entry::key() const { return entryKey(menu, host, port, selector); }

std::string Manifest::now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

std::optional<long long> Manifest::seconds(std::string_view stamp) {
  std::tm tm{};
  const std::string s(stamp);
  const char* end = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<long long>(::timegm(&tm));
}

Path Manifest::menuBytes(const std::string& key) {
  std::string name = Digest::of(key).substr(5);
  return Path{std::string(kStateDir), "menus", std::move(name)};
}

gopher::Result<std::unique_ptr<Manifest>> Manifest::open(
    Store& store, const std::string& start, bool force) {
  std::unique_ptr<Manifest> m(new Manifest(store, start));
  auto text = store.readState(std::string(kJournal));
  if (!text) return std::move(text).error();
  bool fresh = true;
  if (text->has_value()) {
    const std::string& t = **text;
    const std::string_view first = std::string_view(t).substr(0, t.find('\n'));
    const auto f = fields(first);
    if (f.size() != 2 || f[0] != kHeader) {
      if (!force) return broken("not a manifest this mirror reads");
    } else if (unescaped(f[1]).value_or("") != start) {
      if (!force)
        return gopher::Error(
            gopher::ErrorKind::Invalid,
            store.shown() + " is a mirror of " + unescaped(f[1]).value_or("?") +
                ", not of " + start + " (-force mirrors into it all the same)");
    } else {
      if (auto loaded = m->load(t); !loaded) return std::move(loaded).error();
      fresh = false;
    }
  } else if (!force && !store.empty()) {
    return gopher::Error(
        gopher::ErrorKind::Invalid,
        store.shown() + " holds files that are not a mirror's (it has no " +
            std::string(kStateDir) +
            "/manifest); -force mirrors into it all the same");
  }
  if (auto j = m->openJournal(fresh); !j) return std::move(j).error();
  return m;
}

gopher::Result<void> Manifest::load(std::string_view text) {
  text.remove_prefix(std::min(text.size(), text.find('\n') + 1));
  for (std::size_t number = 2; !text.empty(); ++number) {
    const std::size_t lf = text.find('\n');
    // A last line without its LF was cut by the end of a run: passed over.
    if (lf == std::string_view::npos) break;
    const auto f = fields(text.substr(0, lf));
    text.remove_prefix(lf + 1);
    // Lines of a mirror before `checked` and `stamp` have 11 fields.
    if ((f.size() != 11 && f.size() != 13) || (f[0] != "m" && f[0] != "f"))
      continue;
    std::vector<std::string> v;
    bool good = true;
    for (std::size_t i = 1; i < f.size(); ++i) {
      auto u = unescaped(f[i]);
      if (!u) good = false;
      v.push_back(u.value_or(""));
    }
    if (!good || v[4].size() != 1) continue;
    Entry e;
    e.menu = f[0] == "m";
    e.host = v[0];
    std::from_chars(v[1].data(), v[1].data() + v[1].size(), e.port);
    e.selector = v[2];
    e.path = splitPath(v[3]);
    // Whatever wrote it, a path that no selector could have been given
    // would be opened, written or removed outside the copy's tree.
    if (auto why = unfit(e.path, e.menu)) {
      refused_.push_back(store_.shown() + "/" + std::string(kStateDir) +
                         "/manifest line " + std::to_string(number) +
                         ": the path " + gopher::Quote(v[3]) + " of " +
                         gopher::Quote(v[2]) + " is refused (" + *why +
                         "); the line is passed over");
      continue;
    }
    e.type = v[4][0];
    std::from_chars(v[5].data(), v[5].data() + v[5].size(), e.size);
    e.digest = v[6];
    e.when = v[7];
    e.ok = v[8] == "ok";
    e.message = v[9];
    if (v.size() > 10) {
      e.checked = v[10];
      e.stamp = v[11];
    }
    const std::string key = e.key();
    if (auto it = index_.find(key); it != index_.end()) {
      earlier_[it->second] = std::move(e);
    } else {
      index_.emplace(key, earlier_.size());
      earlier_.push_back(std::move(e));
    }
  }
  return {};
}

gopher::Result<void> Manifest::openJournal(bool fresh) {
  auto fd = store_.openState(std::string(kJournal), fresh);
  if (!fd) return std::move(fd).error();
  journal_ = std::move(*fd);
  if (fresh) {
    const std::string head =
        std::string(kHeader) + "\t" + escaped(start_) + "\n";
    if (::write(journal_.get(), head.data(), head.size()) !=
        static_cast<ssize_t>(head.size()))
      return broken(::strerror(errno));
  }
  return {};
}

void Manifest::forget(const std::string& key) { index_.erase(key); }

const Entry* Manifest::find(const std::string& key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &earlier_[it->second];
}

gopher::Result<void> Manifest::record(Entry entry) {
  std::string text = line(entry);
  text.shrink_to_fit();  // kept until the run ends, one per item
  std::lock_guard<std::mutex> lock(mu_);
  // One write a line, with O_APPEND: an interrupted run leaves whole lines.
  if (::write(journal_.get(), text.data(), text.size()) !=
      static_cast<ssize_t>(text.size())) {
    // Its errno goes with it: a full disk ends the run.
    const int err = errno;
    return gopher::Error(
        gopher::ErrorKind::IO,
        std::string(kStateDir) + "/manifest: write: " + ::strerror(err), err);
  }
  const std::string key = entry.key();
  if (auto it = nowIndex_.find(key); it != nowIndex_.end()) {
    now_[it->second] = std::move(text);
  } else {
    nowIndex_.emplace(key, now_.size());
    now_.push_back(std::move(text));
  }
  return {};
}

gopher::Result<void> Manifest::compact(
    const std::function<bool(const Entry&)>& keep) {
  std::lock_guard<std::mutex> lock(mu_);
  auto out = store_.create(Path{std::string(kStateDir), std::string(kJournal)});
  if (!out) return std::move(out).error();
  // Written out in pieces: the manifest of a large mirror need not be in
  // memory twice.
  constexpr std::size_t kPiece = 64 * 1024;
  std::string text = std::string(kHeader) + "\t" + escaped(start_) + "\n";
  const auto add = [&](std::string_view l) -> gopher::Result<void> {
    text += l;
    if (text.size() < kPiece) return {};
    auto w = out->write(text.data(), text.size());
    text.clear();
    return w;
  };
  for (const Entry& e : earlier_)
    if (index_.count(e.key()) != 0 && nowIndex_.count(e.key()) == 0 && keep(e))
      if (auto w = add(line(e)); !w) return w;
  for (const std::string& l : now_)
    if (auto w = add(l); !w) return w;
  if (auto w = out->write(text.data(), text.size()); !w) return w;
  return out->commit();
}

}  // namespace mirror
