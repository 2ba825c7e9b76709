/*
 * Turns a menu's reply into the gophermaps that stand for it. Bytes enter through data(), which
 * hashes, counts and stores them raw and splits them into lines; each line adds its rewritten form
 * to one buffer, which flush() writes to every output. end() has to follow the last byte, and
 * commit() comes after it. Menus chooses the outputs, can feed a stored menu through the same
 * path, and lists the copied menus in the database, so that mend() can revisit them when the fates
 * are in; its open() must come first.
 */
#include "menu_copy.h"

#include <errno.h>   // errno
#include <string.h>  // strerror
#include <unistd.h>  // read

#include "manifest.h"
#include "mend.h"

namespace mirror {

namespace {

// A menu's copy is written out in pieces of about this size.
constexpr std::size_t kPiece = 64 * 1024;
// A menu's malformed lines logged one by one; the rest are counted.
constexpr std::size_t kToldLines = 20;

}  // namespace

std::string keyOf(const Task& task) {
  return entryKey(task.menu, task.item.Host, task.item.Port,
                  task.item.Selector);
}

MenuCopy::MenuCopy(Scope& scope, Events& events, const Settings& settings,
                   const Task& task, std::vector<Pending> outs,
                   std::optional<Pending> raw)
    : scope_(scope),
      events_(events),
      maxMenu_(settings.maxMenu),
      task_(task),
      outs_(std::move(outs)),
      raw_(std::move(raw)) {
  // The size is checked only after a whole chunk has been split into lines, so the buffer may pass
  // kPiece; the extra room spares most regrowth for small overshoots.
  text_.reserve(kPiece + 1024);
}

gopher::Result<void> MenuCopy::data(std::string_view bytes) {
  digest_.add(bytes);
  size_ += bytes.size();
  // Checked before anything of this chunk is written: a menu of exactly maxMenu_ bytes passes, one
  // byte more fails.
  if (size_ > maxMenu_)
    return gopher::Error("a menu over -max-menu " + std::to_string(maxMenu_) +
                         " bytes");
  if (raw_)
    if (auto w = raw_->write(bytes.data(), bytes.size()); !w) return w;
  if (auto r =
          lines_.Feed(bytes, [this](std::string_view l) { return line(l); });
      !r)
    return r;
  if (text_.size() >= kPiece) return flush();
  return {};
}

gopher::Result<void> MenuCopy::line(std::string_view raw) {
  // Lines after the dot are left out of the copy, though data() still counts, hashes and stores
  // their bytes.
  if (ended_) return {};
  ++lineNumber_;
  std::string_view content = raw;
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  const std::string_view end = raw.substr(content.size());
  const auto keep = [&] {
    text_ += content;
    text_ += end.empty() ? std::string_view("\r\n") : end;
  };
  // The dot itself is not written either, which is why mending stops pairing lines at it.
  if (content == ".") {
    ended_ = true;
    return {};
  }
  check_.line(content);
  if (content.empty()) {
    keep();
    return {};
  }
  const bool tab = content.find('\t') != std::string_view::npos;
  auto parsed = gopher::ParseItem(content);
  if (!parsed) {
    // When quiet, a malformed line is neither logged nor counted, but it still goes into the copy.
    if (!quiet) {
      if (refusedLines_.size() < kToldLines)
        refusedLines_.emplace_back(std::string(content), parsed.error());
      else
        ++moreRefused_;
    }
    // Kept, unless the copy's server would take it for a directive.
    if (directive(content[0])) text_ += 'i';
    keep();
    return {};
  }
  const gopher::Item& item = *parsed;
  const char type = static_cast<char>(item.Type);
  // A line without a TAB counts as an error even if it parses as an item. Only the first such text
  // is kept, as the reply's message.
  if (!tab || item.Type == gopher::ERROR) {
    if (!error_) firstError_ = tab ? item.Description : std::string(content);
    error_ = true;
  } else if (item.Type != gopher::INFO) {
    items_ = true;
  }
  // Tested before the scope is asked, so an item of such a type is never taken. The 'i' replaces
  // its type here, whereas a malformed line gets it in front.
  if (directive(type)) {
    text_ += 'i';
    text_ += content.substr(1);
    text_ += end.empty() ? std::string_view("\r\n") : end;
    return {};
  }
  if (task_.depth == 0 && tab)
    scope_.countForAlias(item, lineNumber_, aliases_);
  const Taken taken = tab ? scope_.take(item, task_.depth + 1) : Taken{};
  // Noted whether or not the line is copied, so that the caller learns which hosts it waits on.
  if (!taken.heldFor.empty()) heldFor_.insert(taken.heldFor);
  if (!taken.copied) {
    keep();
    return {};
  }
  // Two fields only: the server that serves the copy fills in its own host
  // and port.
  text_ += type;
  text_ += item.Description;
  text_ += gopher::TAB;
  text_ += taken.served;
  text_ += "\r\n";
  return {};
}

// With 25 malformed lines, 20 are logged singly and one note counts the other 5. Both stores are
// then emptied, so a second call repeats nothing.
void MenuCopy::tell() {
  for (const auto& [line, why] : refusedLines_)
    events_.refused(task_.item.Selector, line, why);
  if (moreRefused_ > 0)
    events_.note("menu " + gopher::Quote(task_.item.Selector) + ": " +
                 std::to_string(moreRefused_) +
                 " more lines that do not read as items; kept as they were");
  refusedLines_.clear();
  moreRefused_ = 0;
}

// Every output gets the same text. Without outputs, as in a dry run, the buffer is simply emptied.
gopher::Result<void> MenuCopy::flush() {
  for (Pending& out : outs_)
    if (auto w = out.write(text_.data(), text_.size()); !w) return w;
  text_.clear();
  return {};
}

// Finish() may still add a last line to the buffer, so the flush has to come after it.
gopher::Result<void> MenuCopy::end() {
  if (auto r = lines_.Finish([this](std::string_view l) { return line(l); });
      !r)
    return r;
  return flush();
}

// The raw bytes go first: if they fail, no copy is committed that mending could not later compare
// with them. Buffered text is not written here, so end() must have run.
gopher::Result<void> MenuCopy::commit() {
  if (raw_)
    if (auto c = raw_->commit(); !c) return c;
  for (Pending& out : outs_)
    if (auto c = out.commit(); !c) return c;
  return {};
}

void Menus::open(Db& db) {
  db_ = &db;
  fates_.emplace(db);
  add_.emplace(
      db.prepare("INSERT INTO menus(key, path, start) VALUES(?, ?, ?)"));
}

gopher::Result<std::vector<Pending>> Menus::outputs(const Task& task) {
  std::vector<Pending> outs;
  Path path = task.path;
  path.emplace_back(kMenuFile);
  auto out = store_->create(path);
  if (!out) return std::move(out).error();
  outs.push_back(std::move(*out));
  // The start menu is also the directory's own, where browsing begins.
  if (task.depth == 0 && !task.path.empty()) {
    auto root = store_->create(Path{std::string(kMenuFile)});
    if (!root) return std::move(root).error();
    outs.push_back(std::move(*root));
  }
  return outs;
}

// Leaves the copy finished but not committed; that is up to the caller.
gopher::Result<void> Menus::replay(const Task& task, MenuCopy& copy) {
  auto bytes = store_->openRead(Manifest::menuBytes(keyOf(task)));
  if (!bytes) return std::move(bytes).error();
  if (bytes->get() < 0)
    return gopher::Error(
        gopher::ErrorKind::IO,
        "the bytes of menu " + gopher::Quote(task.item.Selector) + " are gone");
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(bytes->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return gopher::Error(gopher::ErrorKind::IO,
                           std::string("read: ") + ::strerror(errno), errno);
    if (n == 0) break;
    if (auto r = copy.data(std::string_view(buf, static_cast<std::size_t>(n)));
        !r)
      return r;
  }
  return copy.end();
}

void Menus::copied(const Task& task) {
  add_->bind(1, keyOf(task))
      .bind(2, namesKey(task.path, task.path.size()))
      .bind(3, std::int64_t{task.depth == 0})
      .run();
  db_->wrote();
}

void Menus::mend(const Scope& scope) {
  if (fates_->empty()) return;
  const Fate fate =
      [&](const gopher::Item& line) -> std::optional<std::string> {
    // The line comes from the raw bytes and may use another name of the server, so it is mapped
    // before its key is built.
    const gopher::Item item = scope.unaliased(line);
    const Kind kind = kindOf(item, settings_.start, settings_.spanHosts);
    if (kind != Kind::menu && kind != Kind::file) return std::nullopt;
    auto served = fates_->find(
        entryKey(kind == Kind::menu, item.Host, item.Port, item.Selector));
    // A selector that cannot be served for this item leaves the line as it stands.
    if (served && !served->empty() && !Scope::unservable(item, *served).empty())
      return std::nullopt;
    return served;
  };
  Statement menus = db_->prepare("SELECT key, path, start FROM menus");
  while (menus.step()) {
    const std::string key(menus.text(0));
    const Path path = namesPath(menus.text(1));
    Path copy = path;
    copy.emplace_back(kMenuFile);
    std::vector<Path> copies{copy};
    // The same two places that outputs() chose for a start menu.
    if (menus.number(2) != 0 && !path.empty())
      copies.push_back(Path{std::string(kMenuFile)});
    // A failure is noted and the loop goes on, so one menu does not keep the others from being
    // mended.
    auto mended = mendMenu(*store_, Manifest::menuBytes(key), copies, fate);
    if (!mended) events_.note(mended.error().message());
  }
}

}  // namespace mirror
