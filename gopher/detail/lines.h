// The buffered line reader for menu replies: lines end at LF, and a line
// with its LF must fit in 65536 bytes. Line ends are left to the menu
// reader, which trims CR and LF at both ends anyway.
#pragma once

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint32_t
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <string_view>  // std::string_view
#include <vector>       // std::vector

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
  Status next(std::string_view& line) {
    // Most lines are whole in the buffer already: found here, inline.
    if (start_ < end_) {
      const std::size_t at = findLF(start_);
      if (at < end_) {
        line = std::string_view(buf_.get() + start_, at - start_);
        start_ = at + 1;
        return Status::line;
      }
    }
    return refill(line);
  }
  // The TABs of a part of the last line, in order, as offsets into that
  // part: the search for the line's end has marked them already.
  class Tabs {
   public:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    // The next TAB's offset, or `none`.
    std::size_t next() {
      while (bits_ == 0) {
        if (++word_ >= lastWord_) return none;
        bits_ = words_[word_];
      }
      const std::size_t at =
          word_ * 64 + static_cast<std::size_t>(__builtin_ctzll(bits_));
      bits_ &= bits_ - 1;
      return at < to_ ? at - from_ : none;
    }

   private:
    friend class LineReader;
    const std::uint64_t* words_;
    std::size_t word_, lastWord_, from_, to_;
    std::uint64_t bits_;
  };
  Tabs tabs(std::string_view part) const {
    Tabs t;
    t.from_ = static_cast<std::size_t>(part.data() - buf_.get());
    t.to_ = t.from_ + part.size();
    t.words_ = tabBits_.data();
    t.word_ = t.from_ / kWord;
    t.lastWord_ = (t.to_ + kWord - 1) / kWord;
    t.bits_ = t.word_ < t.lastWord_
                  ? tabBits_[t.word_] & (~std::uint64_t{0} << (t.from_ % kWord))
                  : 0;
    return t;
  }
  const Error& error() const { return *error_; }

 private:
  // Marks the LFs and TABs of the bytes from `from` to end_ in the bitmaps,
  // a 64-byte block at a time: lines are short, and a search per line and
  // per field would cost more than the marking.
  void index(std::size_t from);
  // next() when the line is not whole in the buffer: reads, grows, ends.
  Status refill(std::string_view& line);

  // The first LF at or after `from`, or end_.
  std::size_t findLF(std::size_t from) const {
    std::size_t w = from / kWord;
    std::uint64_t bits = lfBits_[w] & (~std::uint64_t{0} << (from % kWord));
    const std::size_t words = (end_ + kWord - 1) / kWord;
    while (bits == 0) {
      if (++w >= words) return end_;
      bits = lfBits_[w];
    }
    const std::size_t at =
        w * kWord + static_cast<std::size_t>(__builtin_ctzll(bits));
    return at < end_ ? at : end_;
  }

  static constexpr std::size_t kWord = 64;  // bytes a bitmap word covers

  Source& source_;
  std::unique_ptr<char[]> buf_;
  std::vector<std::uint64_t> lfBits_, tabBits_;  // a bit per byte of buf_
  std::size_t size_ = kInitialSize;              // capacity of buf_
  std::size_t start_ = 0, end_ = 0;              // unread bytes
  bool eof_ = false;
  std::optional<Error> error_;
};

}  // namespace gopher::detail
