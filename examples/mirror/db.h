// The run's working state on disk, in an SQLite database: what grows with
// the items of a crawl (the selectors seen, the paths placed, the entries
// of earlier runs and of this one, the menus copied) lives there, behind a
// page cache of a fixed size, so that a crawl of millions of items takes
// the memory of a few thousand.
//
// The database is a scratch file for one run: the manifest stays the
// durable record (one line written at once per item, which a kill -9
// cannot tear), and each run builds its database afresh from it. So it is
// written without a journal and without syncing, and a run killed halfway
// leaves a file that the next run removes.
#pragma once

#include <gopher/result.h>

#include <cstdint>      // std::int64_t
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

struct sqlite3;
struct sqlite3_stmt;

namespace mirror {

class Db;

// A prepared statement, reset after each use.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds the n-th parameter (from 1).
  Statement& bind(int n, std::string_view bytes);
  Statement& bind(int n, std::int64_t value);
  // The next row; false after the last. Errors stick to the database.
  bool step();
  // Steps to the end, for a statement that returns no rows.
  bool run();
  void reset();
  // Columns of the current row (from 0).
  std::string_view text(int n) const;
  std::int64_t number(int n) const;

 private:
  friend class Db;
  Statement(Db& db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Db& db_;
  sqlite3_stmt* stmt_;
  bool stepped_ = false;
};

class Db {
 public:
  // Opens the database at `path`, removing what a run before left there,
  // or a private one in the temporary directory when `path` is empty.
  // `cacheBytes` bounds its page cache.
  static gopher::Result<std::unique_ptr<Db>> open(const std::string& path,
                                                  std::size_t cacheBytes);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs statements that return no rows (a schema).
  [[nodiscard]] gopher::Result<void> exec(const std::string& sql);
  // A statement kept for the life of the database; an error in its text
  // is the program's, and sticks like any other.
  Statement prepare(std::string_view sql);

  // Rows the last write changed.
  int changes() const;

  // Writes are grouped into transactions of this many, which is what
  // makes them cheap.
  void wrote();
  // Ends the transaction open, as the end of a run does.
  void commit();

  // The first error of any statement, which ends the run (its osError is
  // ENOSPC for a full disk); nullopt while all went well.
  const std::optional<gopher::Error>& failed() const { return error_; }

  // Where the database lives, "" for a private one; removed with it.
  const std::string& path() const { return path_; }

 private:
  friend class Statement;
  Db(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  void fail(int code);

  sqlite3* db_;
  std::string path_;
  std::optional<gopher::Error> error_;
  std::size_t writes_ = 0;
  bool open_ = false;  // a transaction
};

}  // namespace mirror
