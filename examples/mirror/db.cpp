#include "db.h"

#include <errno.h>    // ENOSPC, ENOMEM
#include <sqlite3.h>  // the database
#include <unistd.h>   // unlink

namespace mirror {

namespace {

// A transaction holds this many writes: each commit writes its pages out.
constexpr std::size_t kWritesPerCommit = 20000;

// The state of a run: the selectors seen, the layout's names (by path)
// and paths (by selector), the manifest's entries of earlier runs and of
// this one (by key, in the order first written), this run's menus, and
// the fates of items whose lines are to be mended.
constexpr const char* kSchema =
    "CREATE TABLE seen(key BLOB PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TABLE names(path BLOB PRIMARY KEY, kind INTEGER) WITHOUT ROWID;"
    "CREATE TABLE placed(key BLOB PRIMARY KEY, path BLOB) WITHOUT ROWID;"
    "CREATE TABLE earlier(seq INTEGER PRIMARY KEY, key BLOB UNIQUE, "
    "  line BLOB, gone INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE now(seq INTEGER PRIMARY KEY, key BLOB UNIQUE, line BLOB);"
    "CREATE TABLE menus(seq INTEGER PRIMARY KEY, key BLOB, path BLOB, "
    "  start INTEGER);"
    "CREATE TABLE fates(key BLOB PRIMARY KEY, served BLOB) WITHOUT ROWID;";

}  // namespace

Statement::Statement(Statement&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), stepped_(o.stepped_) {
  o.stmt_ = nullptr;
}

Statement::~Statement() { ::sqlite3_finalize(stmt_); }

Statement& Statement::bind(int n, std::string_view bytes) {
  // As a blob: keys and lines may hold any byte but NUL, which SQLite's
  // text would compare by its collation.
  if (stmt_ != nullptr)
    ::sqlite3_bind_blob64(stmt_, n, bytes.empty() ? "" : bytes.data(),
                          bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int n, std::int64_t value) {
  if (stmt_ != nullptr) ::sqlite3_bind_int64(stmt_, n, value);
  return *this;
}

bool Statement::step() {
  if (stmt_ == nullptr || db_.error_) return false;
  stepped_ = true;
  const int rc = ::sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) db_.fail(rc);
  return false;
}

bool Statement::run() {
  while (step()) {
  }
  reset();
  return !db_.error_;
}

void Statement::reset() {
  if (stmt_ == nullptr) return;
  ::sqlite3_reset(stmt_);
  ::sqlite3_clear_bindings(stmt_);
  stepped_ = false;
}

std::string_view Statement::text(int n) const {
  const void* p = ::sqlite3_column_blob(stmt_, n);
  const int size = ::sqlite3_column_bytes(stmt_, n);
  if (p == nullptr) return {};
  return std::string_view(static_cast<const char*>(p),
                          static_cast<std::size_t>(size));
}

std::int64_t Statement::number(int n) const {
  return ::sqlite3_column_int64(stmt_, n);
}

gopher::Result<std::unique_ptr<Db>> Db::open(const std::string& path,
                                             std::size_t cacheBytes) {
  if (!path.empty()) (void)::unlink(path.c_str());
  sqlite3* raw = nullptr;
  const int rc =
      ::sqlite3_open_v2(path.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                            SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                        nullptr);
  std::unique_ptr<Db> db(new Db(raw, path));
  if (rc != SQLITE_OK)
    return gopher::Error(
        gopher::ErrorKind::IO,
        "state database " + path + ": " +
            (raw != nullptr ? ::sqlite3_errmsg(raw) : ::sqlite3_errstr(rc)));
  // A scratch file: no journal, no syncing, one process.
  const std::string pragmas =
      "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
      "PRAGMA locking_mode=EXCLUSIVE; PRAGMA temp_store=FILE;"
      "PRAGMA cache_size=-" +
      std::to_string(cacheBytes / 1024) + ";";
  if (auto e = db->exec(pragmas); !e) return std::move(e).error();
  if (auto e = db->exec(kSchema); !e) return std::move(e).error();
  return db;
}

Db::~Db() {
  ::sqlite3_close_v2(db_);
  if (!path_.empty()) (void)::unlink(path_.c_str());
}

void Db::fail(int code) {
  if (error_) return;
  const int base = code & 0xff;
  int os = 0;
  if (base == SQLITE_FULL) os = ENOSPC;
  if (base == SQLITE_NOMEM) os = ENOMEM;
  if (base == SQLITE_IOERR) os = ::sqlite3_system_errno(db_);
  error_ = gopher::Error(gopher::ErrorKind::IO,
                         "state database" +
                             (path_.empty() ? std::string() : " " + path_) +
                             ": " + ::sqlite3_errmsg(db_),
                         os);
}

gopher::Result<void> Db::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = ::sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string why = message != nullptr ? message : ::sqlite3_errstr(rc);
  ::sqlite3_free(message);
  fail(rc);
  return gopher::Error(gopher::ErrorKind::IO, "state database: " + why);
}

Statement Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      ::sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  return Statement(*this, stmt);
}

int Db::changes() const { return ::sqlite3_changes(db_); }

void Db::wrote() {
  if (!open_) {
    if (!exec("BEGIN")) return;
    open_ = true;
  }
  if (++writes_ < kWritesPerCommit) return;
  commit();
}

void Db::commit() {
  if (!open_) return;
  open_ = false;
  writes_ = 0;
  (void)exec("COMMIT");
}

}  // namespace mirror
