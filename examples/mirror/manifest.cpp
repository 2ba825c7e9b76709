#include "manifest.h"

#include <errno.h>   // errno
#include <fcntl.h>   // O_*
#include <string.h>  // strerror
#include <unistd.h>  // write, read

#include <charconv>  // std::from_chars
#include <ctime>     // gmtime_r
#include <new>       // std::bad_alloc

#include "../common/text.h"  // percentEncoded
#include "digest.h"

namespace mirror {

namespace {

constexpr std::string_view kHeader = "gopher-mirror manifest 1";
constexpr std::string_view kJournal = "manifest";
// The run's database, beside it, and the memory its pages may take.
constexpr std::string_view kDatabase = "state";
constexpr std::size_t kCacheBytes = 2 * 1024 * 1024;

// A field escapes only what would break its line: controls, the TAB and
// LF among them, DEL, and '%' itself.
const std::string kFieldKeeps = [] {
  std::string keep;
  for (int c = 0x20; c < 0x100; ++c)
    if (c != '%' && c != 0x7f) keep += static_cast<char>(c);
  return keep;
}();

std::string escaped(std::string_view s) {
  return common::percentEncoded(s, kFieldKeeps);
}

// nullopt for a field that does not read; out of memory throws, as the
// rest of the mirror's reading does.
std::optional<std::string> unescaped(std::string_view s) {
  auto out = gopher::PercentDecode(s);
  if (out) return std::move(*out);
  if (out.error().kind() == gopher::ErrorKind::OutOfMemory)
    throw std::bad_alloc();
  return std::nullopt;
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

Manifest::Manifest(Store& store, std::string start, std::unique_ptr<Db> db)
    : store_(store),
      start_(std::move(start)),
      db_(std::move(db)),
      addEarlier_(
          db_->prepare("INSERT INTO earlier(key, line) VALUES(?, ?) "
                       "ON CONFLICT(key) DO UPDATE SET line = excluded.line")),
      findEarlier_(
          db_->prepare("SELECT line FROM earlier WHERE key = ? AND gone = 0")),
      forget_(db_->prepare("UPDATE earlier SET gone = 1 WHERE key = ?")),
      allEarlier_(db_->prepare("SELECT line FROM earlier ORDER BY seq")),
      addNow_(
          db_->prepare("INSERT INTO now(key, line) VALUES(?, ?) "
                       "ON CONFLICT(key) DO UPDATE SET line = excluded.line")),
      keptEarlier_(db_->prepare(
          "SELECT e.line FROM earlier e WHERE e.gone = 0 AND NOT EXISTS "
          "(SELECT 1 FROM now n WHERE n.key = e.key) ORDER BY e.seq")),
      allNow_(db_->prepare("SELECT line FROM now ORDER BY seq")) {}

gopher::Result<std::unique_ptr<Manifest>> Manifest::open(
    Store& store, const std::string& start, bool force) {
  auto file =
      store.openRead(Path{std::string(kStateDir), std::string(kJournal)});
  if (!file) return std::move(file).error();
  // The first line says whose mirror this is.
  std::string first;
  bool mine = false;
  if (file->get() >= 0) {
    char ch;
    for (;;) {
      const ssize_t n = ::read(file->get(), &ch, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || ch == '\n' || first.size() > 64 * 1024) break;
      first += ch;
    }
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
      mine = true;
    }
  } else if (!force && !store.empty()) {
    return gopher::Error(
        gopher::ErrorKind::Invalid,
        store.shown() + " holds files that are not a mirror's (it has no " +
            std::string(kStateDir) +
            "/manifest); -force mirrors into it all the same");
  }
  // Beside the manifest (in the directory that the lock has made), so
  // that it grows on the mirror's disk.
  auto db = Db::open(store.shown() + "/" + std::string(kStateDir) + "/" +
                         std::string(kDatabase),
                     kCacheBytes);
  if (!db) return std::move(db).error();
  std::unique_ptr<Manifest> m(new Manifest(store, start, std::move(*db)));
  if (mine)
    if (auto loaded = m->load(*file); !loaded) return std::move(loaded).error();
  if (auto j = m->openJournal(!mine); !j) return std::move(j).error();
  if (m->db_->failed()) return *m->db_->failed();
  return m;
}

namespace {

// An entry from its line (without its LF), or nullopt for a line that does
// not read; `refused` says why a line that reads is not used.
std::optional<Entry> parse(std::string_view text, std::string& refused) {
  const auto f = fields(text);
  // Lines of a mirror before `checked` and `stamp` have 11 fields.
  if ((f.size() != 11 && f.size() != 13) || (f[0] != "m" && f[0] != "f"))
    return std::nullopt;
  std::vector<std::string> v;
  for (std::size_t i = 1; i < f.size(); ++i) {
    auto u = unescaped(f[i]);
    if (!u) return std::nullopt;
    v.push_back(std::move(*u));
  }
  if (v[4].size() != 1) return std::nullopt;
  Entry e;
  e.menu = f[0] == "m";
  e.host = v[0];
  std::from_chars(v[1].data(), v[1].data() + v[1].size(), e.port);
  e.selector = v[2];
  e.path = splitPath(v[3]);
  // Whatever wrote it, a path that no selector could have been given
  // would be opened, written or removed outside the copy's tree.
  if (auto why = unfit(e.path, e.menu)) {
    refused = "the path " + gopher::Quote(v[3]) + " of " + gopher::Quote(v[2]) +
              " is refused (" + *why + "); the line is passed over";
    return std::nullopt;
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
  return e;
}

std::optional<Entry> parseLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string refused;
  return parse(line, refused);
}

}  // namespace

gopher::Result<void> Manifest::load(const Fd& file) {
  // Read in pieces: the manifest of a million items is not held whole.
  std::string buf;
  char piece[65536];
  std::size_t number = 1;
  for (bool end = false; !end;) {
    const ssize_t n = ::read(file.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return broken(std::string("read: ") + ::strerror(errno));
    end = n == 0;
    buf.append(piece, static_cast<std::size_t>(n));
    std::size_t at = 0;
    // A last line without its LF was cut by the end of a run: passed over.
    for (std::size_t lf; (lf = buf.find('\n', at)) != std::string::npos;
         at = lf + 1) {
      ++number;
      std::string refused;
      auto e = parse(std::string_view(buf).substr(at, lf - at), refused);
      if (!refused.empty())
        refused_.push_back(store_.shown() + "/" + std::string(kStateDir) +
                           "/manifest line " + std::to_string(number) + ": " +
                           refused);
      if (!e) continue;
      addEarlier_.bind(1, e->key()).bind(2, line(*e)).run();
      db_->wrote();
    }
    buf.erase(0, at);
  }
  db_->commit();
  if (db_->failed()) return *db_->failed();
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

void Manifest::forget(const std::string& key) {
  forget_.bind(1, key).run();
  db_->wrote();
}

void Manifest::forEachEarlier(const std::function<void(const Entry&)>& each) {
  while (allEarlier_.step())
    if (auto e = parseLine(allEarlier_.text(0))) each(*e);
  allEarlier_.reset();
}

std::optional<Entry> Manifest::find(const std::string& key) {
  std::optional<Entry> e;
  if (findEarlier_.bind(1, key).step()) e = parseLine(findEarlier_.text(0));
  findEarlier_.reset();
  return e;
}

gopher::Result<void> Manifest::record(const Entry& entry) {
  const std::string text = line(entry);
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
  addNow_.bind(1, entry.key()).bind(2, text).run();
  db_->wrote();
  if (db_->failed()) return *db_->failed();
  return {};
}

gopher::Result<void> Manifest::compact(
    const std::function<bool(const Entry&)>& keep) {
  std::lock_guard<std::mutex> lock(mu_);
  db_->commit();
  auto out = store_.create(Path{std::string(kStateDir), std::string(kJournal)});
  if (!out) return std::move(out).error();
  // Written out in pieces: the manifest of a large mirror is not held
  // whole.
  constexpr std::size_t kPiece = 64 * 1024;
  std::string text = std::string(kHeader) + "\t" + escaped(start_) + "\n";
  const auto add = [&](std::string_view l) -> gopher::Result<void> {
    text += l;
    if (text.size() < kPiece) return {};
    auto w = out->write(text.data(), text.size());
    text.clear();
    return w;
  };
  gopher::Result<void> wrote;
  while (wrote && keptEarlier_.step())
    if (auto e = parseLine(keptEarlier_.text(0)); e && keep(*e))
      wrote = add(line(*e));
  keptEarlier_.reset();
  while (wrote && allNow_.step()) wrote = add(allNow_.text(0));
  allNow_.reset();
  if (!wrote) return wrote;
  if (db_->failed()) return *db_->failed();
  if (auto w = out->write(text.data(), text.size()); !w) return w;
  return out->commit();
}

}  // namespace mirror
