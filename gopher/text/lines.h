// The line search of menu replies, fed from outside: it owns no source and
// does no I/O, so that a blocking loop (MenuReader) and an event loop (the
// engine) share it. Lines end at LF; a line with its LF must fit in 65536
// bytes. Line ends are left to the menu reader, which trims CR and LF at
// both ends anyway.
//
// Its feeder loops:
//   next(line) == line:    use the line (valid until the next space())
//   next(line) == more:    room = space() (empty: out of memory), put at
//                          most room.size() bytes there, commit(n); or
//                          finish() at the end of the stream
//   next(line) == end or tooLong: stop; it says so again on every call
#pragma once

#include <bit>          // std::endian
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint32_t
#include <cstring>      // std::memcpy
#include <memory>       // std::unique_ptr
#include <span>         // std::span, the room for arriving bytes
#include <string_view>  // std::string_view

namespace gopher::detail {

class LineBuffer {
 public:
  static constexpr std::size_t kDefaultReadSize = 4096;
  static constexpr std::size_t kMaxReadSize = std::size_t{16} << 20;
  static constexpr std::size_t kMaxLine = 65536;  // a line with its LF
  // Every line handed out is followed in the buffer by at least this many
  // bytes that may be read (the next bytes, or zeros): the JSON writer's
  // blocks read past the end of a field of the reader's own view.
  static constexpr std::size_t kPadding = 64;

  enum class Status : std::uint8_t { line, more, end, tooLong };

  // Allocates nothing: the buffer comes with the first space().
  LineBuffer() noexcept = default;
  LineBuffer(LineBuffer&& other) noexcept;
  LineBuffer& operator=(LineBuffer&& other) noexcept;
  ~LineBuffer() = default;

  // How much space() offers at most: 0 is the default, and larger sizes
  // than kMaxReadSize are cut to it. A change takes effect at the next
  // space().
  void setReadSize(std::size_t bytes) noexcept {
    readSize_ = bytes == 0             ? kDefaultReadSize
                : bytes > kMaxReadSize ? kMaxReadSize
                                       : bytes;
  }
  std::size_t readSize() const noexcept { return readSize_; }

  // The next line when its LF lies in the marks of its first 120 bytes,
  // as in nearly every menu: found with no loop over the marks, with its
  // TABs as bits (bit i of tabs[0] is offset i, of tabs[1] offset
  // `second` + i), so that a parser takes the few it needs without a
  // second walk.
  struct Peeked {
    const char* text;  // the line without its LF
    std::size_t size;
    std::uint64_t tabs[2];
    std::size_t second;
  };
  // Whether the next line is such a line; false leaves it to next(). It
  // stays the next line until skip().
  [[gnu::always_inline]] bool peek(Peeked& line) const noexcept {
    const std::size_t s = start_;
    if (s >= end_) return false;
    // Two windows of marks: the first from the line's start (from the
    // byte of marks that holds it, shifted), the second the 64 after
    // that. Marks past the data are stale or zero, never before the LF.
    const std::size_t byte = s / 8, skew = s % 8;
    std::uint64_t lf = marksAt(lf_, byte) >> skew;
    std::size_t size;
    if (lf != 0) {
      size = static_cast<unsigned>(__builtin_ctzll(lf));
      line.tabs[0] = (marksAt(tab_, byte) >> skew) & ((lf & (0 - lf)) - 1);
      line.tabs[1] = 0;
    } else {
      lf = marksAt(lf_, byte + 8);
      if (lf == 0) return false;
      size = kWord - skew + static_cast<unsigned>(__builtin_ctzll(lf));
      line.tabs[0] = marksAt(tab_, byte) >> skew;
      line.tabs[1] = marksAt(tab_, byte + 8) & ((lf & (0 - lf)) - 1);
    }
    if (s + size >= end_) return false;
    line.text = buf_ + s;
    line.size = size;
    line.second = kWord - skew;
    return true;
  }
  // Past the line that peek() gave.
  void skip(const Peeked& line) noexcept { start_ += line.size + 1; }

  // The next line without its LF (a CR before it stays). A last line
  // without LF comes before `end`.
  Status next(std::string_view& line) noexcept {
    // Most lines are whole in the buffer already: found here, inline. The
    // window [start_, end_) is never longer than a line may be.
    std::size_t at = end_;
    if (start_ < end_) {
      at = findLF(start_, end_);
      if (at < end_) {
        line = std::string_view(buf_ + start_, at - start_);
        start_ = at + 1;
        return Status::line;
      }
    }
    return slowNext(line, at);
  }

  // Room for at most the read size of arriving bytes, after the unread
  // part of a line: lines handed out before are gone. Empty only when the
  // buffer cannot get its memory, or when next() has not said `more`.
  std::span<char> space() noexcept;
  // The first n bytes of the last space() hold data now.
  void commit(std::size_t n) noexcept;
  // The stream has ended: no bytes follow.
  void finish() noexcept { eof_ = true; }
  // No more lines: the unread bytes are dropped, later ones ignored, and
  // next() says `end`.
  void stop() noexcept {
    start_ = end_ = data_ = scanned_ = 0;
    eof_ = stopped_ = true;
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
    friend class LineBuffer;
    const std::uint64_t* words_;
    std::size_t word_, lastWord_, from_, to_;
    std::uint64_t bits_;
  };
  // The offsets of the first TABs of a non-empty part of the last line,
  // up to `most` of them, into `at`; gives how many there were (`most`
  // when there may be more).
  template <std::size_t most>
  [[gnu::always_inline]] std::size_t firstTabs(std::string_view part,
                                               std::size_t (&at)[most]) const {
    const auto from = static_cast<std::size_t>(part.data() - buf_);
    const std::size_t to = from + part.size();
    std::size_t w = from / kWord;
    const std::size_t last = (to - 1) / kWord;
    std::uint64_t bits = tab_[w] & (~std::uint64_t{0} << (from % kWord));
    std::size_t n = 0;
    for (;;) {
      if (w == last && to % kWord != 0)
        bits &= (std::uint64_t{1} << (to % kWord)) - 1;
      for (; bits != 0; bits &= bits - 1) {
        at[n++] =
            w * kWord + static_cast<std::size_t>(__builtin_ctzll(bits)) - from;
        if (n == most) return n;
      }
      if (w == last) return n;
      bits = tab_[++w];
    }
  }

  Tabs tabs(std::string_view part) const {
    Tabs t;
    t.from_ = static_cast<std::size_t>(part.data() - buf_);
    t.to_ = t.from_ + part.size();
    t.words_ = tab_;
    t.word_ = t.from_ / kWord;
    t.lastWord_ = (t.to_ + kWord - 1) / kWord;
    t.bits_ = t.word_ < t.lastWord_
                  ? tab_[t.word_] & (~std::uint64_t{0} << (t.from_ % kWord))
                  : 0;
    return t;
  }

 private:
  static constexpr std::size_t kWord = 64;  // bytes a bitmap word covers
  static constexpr std::size_t kInitialSize = 4096;
  // The marking reads whole 64-byte blocks of the buffer, so its every
  // size must be a multiple of 64.
  static_assert(kInitialSize % kWord == 0 && kMaxLine % kWord == 0);

  // next() when the window holds no LF before `at`: widens it over the
  // bytes that came since, or says what is missing.
  Status slowNext(std::string_view& line, std::size_t at) noexcept;
  // Marks the LFs and TABs of the bytes from `from` to data_ in the
  // bitmaps, a 64-byte block at a time: lines are short, and a search per
  // line and per field would cost more than the marking.
  void index(std::size_t from) noexcept;
  // A buffer of `size` bytes (a multiple of 64) holding the unread bytes.
  bool resize(std::size_t size) noexcept;
  void clearTail() noexcept;

  // The 64 marks from the one of byte 8 * `byte` on: one load where the
  // words' bytes lie in the order of their bits.
  [[gnu::always_inline]] static std::uint64_t marksAt(
      const std::uint64_t* marks, std::size_t byte) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
      std::uint64_t bits;
      std::memcpy(&bits, reinterpret_cast<const char*>(marks) + byte,
                  sizeof bits);
      return bits;
    } else {
      const std::size_t w = byte / 8, shift = byte % 8 * 8;
      return shift == 0 ? marks[w]
                        : (marks[w] >> shift) | (marks[w + 1] << (64 - shift));
    }
  }

  // The first LF at or after `from` and before `bound`, or `bound`.
  std::size_t findLF(std::size_t from, std::size_t bound) const noexcept {
    std::size_t w = from / kWord;
    std::uint64_t bits = lf_[w] & (~std::uint64_t{0} << (from % kWord));
    const std::size_t words = (bound + kWord - 1) / kWord;
    while (bits == 0) {
      if (++w >= words) return bound;
      bits = lf_[w];
    }
    const std::size_t at =
        w * kWord + static_cast<std::size_t>(__builtin_ctzll(bits));
    return at < bound ? at : bound;
  }

  struct Free {
    void operator()(char* p) const noexcept { ::operator delete(p); }
  };
  // peek() reads this many words of each bitmap past the line's first.
  static constexpr std::size_t kSpareWords = 2;

  // One block: the bytes, then a bit per byte for LFs, then for TABs, each
  // bitmap with its spare words.
  std::unique_ptr<char, Free> block_;
  char* buf_ = nullptr;
  std::uint64_t* lf_ = nullptr;
  std::uint64_t* tab_ = nullptr;
  std::size_t size_ = 0;  // capacity of buf_
  // Unread bytes are [start_, data_); the inline search looks in
  // [start_, end_) only, and [start_, scanned_) is known to hold no LF
  // when scanned_ > start_ (the part of a line that waits for more).
  std::size_t start_ = 0, end_ = 0, data_ = 0, scanned_ = 0;
  std::size_t readSize_ = kDefaultReadSize;
  bool eof_ = false, stopped_ = false;
};

}  // namespace gopher::detail
