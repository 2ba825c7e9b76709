// The buffered line reader for menu replies: lines end at LF, and a line
// with its LF must fit in 65536 bytes. Line ends are left to the menu
// reader, which trims CR and LF at both ends anyway.
#pragma once

#include <cstddef>      // std::size_t
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <string_view>  // std::string_view

#include "gopher/result.h"
#include "gopher/source.h"

namespace gopher::detail {

class LineReader {
 public:
  static constexpr std::size_t kInitialSize = 4096;
  static constexpr std::size_t kMaxSize = 65536;

  enum class Status { line, end, tooLong, failed };

  explicit LineReader(Source& source);

  // The next line without its LF (a CR before it stays), valid until the
  // next call. After `failed`, error() holds the read error. A last line
  // without LF is delivered before `end`.
  Status next(std::string_view& line);
  const Error& error() const { return *error_; }

 private:
  Source& source_;
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = kInitialSize;  // capacity of buf_
  std::size_t start_ = 0, end_ = 0;  // unread bytes
  bool eof_ = false;
  std::optional<Error> error_;
};

}  // namespace gopher::detail
