/*
 * Keeps the crawl's growing sets in database tables, through statements prepared once per object
 * and bound anew for each call. `Seen` answers whether a key is new by trying to insert it,
 * `Fates` and `DbNames` store and look up values by key. Writes report to the database through
 * `wrote`, and lookups copy their row out and then reset the statement for its next use.
 */
#include "state.h"

namespace mirror {

namespace {

class DbNames final : public Names {
 public:
  explicit DbNames(Db& db)
      : db_(db),
        node_(db.prepare("SELECT kind FROM names WHERE path = ?")),
        setNode_(db.prepare("INSERT INTO names(path, kind) VALUES(?, ?) "
                            "ON CONFLICT(path) DO UPDATE SET kind = "
                            "excluded.kind")),
        placed_(db.prepare("SELECT path FROM placed WHERE key = ?")),
        place_(db.prepare("INSERT OR REPLACE INTO placed(key, path) "
                          "VALUES(?, ?)")) {}

  std::optional<std::uint8_t> node(std::string_view path) override {
    std::optional<std::uint8_t> kind;
    if (node_.bind(1, path).step())
      kind = static_cast<std::uint8_t>(node_.number(0));
    node_.reset();
    return kind;
  }
  void setNode(std::string_view path, std::uint8_t kind) override {
    setNode_.bind(1, path).bind(2, std::int64_t{kind}).run();
    db_.wrote();
  }
  std::optional<Path> placed(std::string_view key) override {
    std::optional<Path> path;
    if (placed_.bind(1, key).step()) path = namesPath(placed_.text(0));
    placed_.reset();
    return path;
  }
  void place(std::string_view key, const Path& path) override {
    // The whole path is stored as one text by `namesKey`; `placed` turns it back with `namesPath`.
    place_.bind(1, key).bind(2, namesKey(path, path.size())).run();
    db_.wrote();
  }

 private:
  Db& db_;
  Statement node_, setNode_, placed_, place_;
};

}  // namespace

Seen::Seen(Db& db)
    : db_(db), insert_(db.prepare("INSERT OR IGNORE INTO seen VALUES(?)")) {}

bool Seen::insert(std::string_view key) {
  if (!insert_.bind(1, key).run()) return true;
  // An ignored insert changes no row, so zero means the key was there. The count belongs to the
  // statement just run and is read before anything else uses the database.
  const bool fresh = db_.changes() > 0;
  db_.wrote();
  return fresh;
}

Fates::Fates(Db& db)
    : db_(db),
      set_(db.prepare("INSERT OR REPLACE INTO fates(key, served) "
                      "VALUES(?, ?)")),
      find_(db.prepare("SELECT served FROM fates WHERE key = ?")) {}

void Fates::set(std::string_view key, std::string_view served) {
  set_.bind(1, key).bind(2, served).run();
  db_.wrote();
  none_ = false;
}

std::optional<std::string> Fates::find(std::string_view key) {
  // Until the first `set` on this object no query is made, so rows already in the table are not
  // found before then.
  if (none_) return std::nullopt;
  std::optional<std::string> served;
  if (find_.bind(1, key).step()) served.emplace(find_.text(0));
  find_.reset();
  return served;
}

std::unique_ptr<Names> namesIn(Db& db) { return std::make_unique<DbNames>(db); }

}  // namespace mirror
