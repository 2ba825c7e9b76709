// The containers of a crawl that grow with its items, in the run's
// database: the selectors seen, and the layout's names and paths.
#pragma once

#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "db.h"
#include "layout.h"

namespace mirror {

// Each key once.
class Seen {
 public:
  explicit Seen(Db& db);
  // Whether `key` is new, and takes it. A failure of the database says
  // new, and sticks to it (Db::failed), which ends the run.
  bool insert(std::string_view key);

 private:
  Db& db_;
  Statement insert_;
};

// Where the lines of items that turned out otherwise than their menus'
// copies say are to point: "" at the original, else at this selector of
// the copy.
class Fates {
 public:
  explicit Fates(Db& db);
  void set(std::string_view key, std::string_view served);
  std::optional<std::string> find(std::string_view key);
  bool empty() const { return none_; }

 private:
  Db& db_;
  Statement set_, find_;
  bool none_ = true;
};

// A layout's names and paths in `db`.
std::unique_ptr<Names> namesIn(Db& db);

}  // namespace mirror
