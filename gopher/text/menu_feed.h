// The menu reader's core, fed from outside: it owns no connection and does
// no I/O, so that the blocking MenuReader and the engine's event loop read
// menus by one set of rules and messages (lines end at LF, empty lines are
// skipped, "." ends the menu, refused lines go to the handler or the log,
// "menu line too long" for a line of 65536 bytes or more).
//
// The engine feeds it on each readable event of a menu fetch:
//
//   for (;;) {
//     switch (feed.next()) {
//       case MenuFeed::Got::item: onItem(feed.item()); continue;
//       case MenuFeed::Got::end: return done(feed.endedByDot());
//       case MenuFeed::Got::failed: return fail(feed.error());
//       case MenuFeed::Got::more: break;
//     }
//     auto room = feed.space();                 // at most the read size
//     if (!room) return fail(room.error());     // out of memory
//     n = read(fd, room->data(), room->size()); // or SSL_read
//     if (n > 0) feed.commit(n);
//     else if (n == 0) feed.finish();           // the connection closed
//     else return;                              // EAGAIN: wait for more
//   }
//
// It throws nothing of its own (only what the refusal handler throws) and
// never blocks; it allocates its buffer at the first space(), and later
// only for a line longer, or with more fields, than any before.
#pragma once

#include <bit>          // std::endian
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t
#include <cstring>      // std::memcpy
#include <new>          // std::bad_alloc
#include <optional>     // std::optional, the error
#include <span>         // std::span, the room for arriving bytes
#include <string_view>  // std::string_view
#include <utility>      // std::exchange
#include <vector>       // std::vector, the extras

#include "gopher/gopher.h"
#include "gopher/text/items.h"
#include "gopher/text/lines.h"

namespace gopher::detail {

class MenuFeed {
 public:
  enum class Got : std::uint8_t { item, more, end, failed };

  explicit MenuFeed(RefusedLine onRefused = {}) noexcept
      : onRefused_(std::move(onRefused)) {}
  MenuFeed(MenuFeed&&) noexcept = default;
  MenuFeed& operator=(MenuFeed&&) noexcept = default;

  // The most space() offers: 4096 bytes by default (0 sets it back), at
  // most LineBuffer::kMaxReadSize.
  void setReadSize(std::size_t bytes) noexcept { lines_.setReadSize(bytes); }

  // What the bytes so far give: the next item (in item(), valid until the
  // next call of next() or space()), a need of more bytes, the end of the
  // menu, or a failure (in error()). The end and a failure stay.
  [[gnu::always_inline]] Got next() {
    // After the end or a failure the line buffer is stopped, and says
    // `end`: no test of a state of its own on the way of every line.
    try {
      std::string_view line;
      for (;;) {
        if (quickItem() != nullptr) return Got::item;
        switch (lines_.next(line)) {
          case LineBuffer::Status::line:
            break;
          case LineBuffer::Status::more:
            return Got::more;
          case LineBuffer::Status::end:
            return error_ ? Got::failed : Got::end;
          case LineBuffer::Status::tooLong:
            return fail(ErrorKind::Protocol, messages::menuLineTooLong);
        }
        line = trimLineEnds(line);
        if (line.empty()) continue;
        if (line.size() == 1 && line[0] == END) {
          endedByDot_ = true;
          lines_.stop();
          return Got::end;
        }
        std::size_t tab[5];
        if (quick(line, tab, lines_.firstTabs(line, tab))) return Got::item;
        auto parsed =
            parseFields(line, line, lines_.tabs(line), view_, extras_);
        if (parsed) return Got::item;
        refuse(line, parsed.error());
      }
    } catch (const std::bad_alloc&) {
      return fail(ErrorKind::OutOfMemory, messages::outOfMemoryReadingAMenu);
    }
  }

  // The next item when its line is whole in the buffer and one of the
  // common lines that quick() reads: next() without a loop, a call or a
  // second look at the line, for a caller to try first. nullptr leaves
  // the line to next().
  [[gnu::always_inline]] const ItemView* quickItem() noexcept {
    LineBuffer::Peeked line;
    if (!lines_.peek(line)) return nullptr;
    // The first TABs, one bit at a time, and whether there is a fifth.
    std::uint64_t bits = line.tabs[0], later = line.tabs[1];
    std::size_t base = 0;
    auto take = [&](std::size_t& at) {
      if (bits == 0) {
        if (later == 0) return false;
        bits = std::exchange(later, 0);
        base = line.second;
      }
      at = base + static_cast<unsigned>(__builtin_ctzll(bits));
      bits &= bits - 1;
      return true;
    };
    std::size_t tab[4] = {};
    if (!take(tab[0]) || !take(tab[1]) || !take(tab[2])) return nullptr;
    const std::size_t n = !take(tab[3]) ? 3 : (bits | later) == 0 ? 4 : 5;
    // The line ends as trimLineEnds cuts them, for the lines that have at
    // most a CR before the LF; others go the long way. Three TABs make the
    // line long enough to look at both ends.
    const char* p = line.text;
    const std::size_t size = line.size - (p[line.size - 1] == '\r');
    if (p[0] == '\r' || p[size - 1] == '\r') return nullptr;
    if (!quick(std::string_view(p, size), tab, n)) return nullptr;
    lines_.skip(line);
    return &view_;
  }

  const ItemView& item() const noexcept { return view_; }
  const Error& error() const noexcept { return *error_; }
  // Whether the "." line ended the menu, rather than the end of the bytes.
  bool endedByDot() const noexcept { return endedByDot_; }

  // Room for the bytes that arrive next; fails only for want of memory.
  Result<std::span<char>> space() noexcept {
    if (error_) return *error_;
    const std::span<char> room = lines_.space();
    if (room.empty()) {
      fail(ErrorKind::OutOfMemory, messages::outOfMemoryReadingAMenu);
      return *error_;
    }
    return room;
  }
  // The first n bytes of the room hold data now.
  void commit(std::size_t n) noexcept { lines_.commit(n); }
  // The bytes have ended (the connection closed, the file ended).
  void finish() noexcept { lines_.finish(); }

 private:
  // Most lines of most menus: the four fields, or five, with the port as
  // MarshalText writes it, given the offsets of the text's first TABs (n
  // of them, 5 when there may be more). Parsed here as parseFields would;
  // anything else is left to parseFields.
  [[gnu::always_inline]] bool quick(std::string_view text,
                                    const std::size_t* tab, std::size_t n) {
    if (n < 3 || n > 4 || tab[0] == 0) return false;
    // The first line with a fifth field goes to parseFields, which leaves
    // room for one here: no allocation on this way.
    if (n == 4 && extras_.empty()) return false;
    const char* p = text.data();
    const std::size_t portAt = tab[2] + 1;
    const std::size_t digits = (n == 3 ? text.size() : tab[3]) - portAt;
    std::int64_t port;
    if (!shortPort(p + portAt, digits, port)) return false;
    view_.Type = ItemType{static_cast<std::uint8_t>(p[0])};
    view_.Description = std::string_view(p + 1, tab[0] - 1);
    view_.Selector = std::string_view(p + tab[0] + 1, tab[1] - tab[0] - 1);
    view_.Host = std::string_view(p + tab[1] + 1, tab[2] - tab[1] - 1);
    view_.Port = port;
    if (n == 3) {
      view_.Extras = {};
    } else {
      extras_[0] = std::string_view(p + tab[3] + 1, text.size() - tab[3] - 1);
      view_.Extras = {extras_.data(), 1};
    }
    ViewAccess::cache(view_, text);
    return true;
  }

  // A port of one to eight digits without a leading zero but "0", read as
  // one word rather than a digit at a time: the four bytes of the common
  // short ports, eight for longer ones. The line buffer's padding makes
  // the eight bytes at p readable.
  [[gnu::always_inline]] static bool shortPort(const char* p,
                                               std::size_t digits,
                                               std::int64_t& port) {
    if (digits - 1 >= 8) return false;
    if (p[0] == '0' && digits > 1) return false;
    return digits <= 4 ? digitsValue<std::uint32_t>(p, digits, port)
                       : digitsValue<std::uint64_t>(p, digits, port);
  }

  template <typename Word>
  [[gnu::always_inline]] static bool digitsValue(const char* p,
                                                 std::size_t digits,
                                                 std::int64_t& value) {
    constexpr Word ones = static_cast<Word>(~Word{0} / 0xFF);  // 0x0101...
    Word word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big)
      word = sizeof word == 8
                 ? __builtin_bswap64(word)
                 : __builtin_bswap32(static_cast<std::uint32_t>(word));
    // Each digit becomes its value, moved to the top bytes with zeros
    // before it (the bytes past the field drop out); any other byte
    // becomes 10 or more, which the addition carries into its top bit.
    Word v = static_cast<Word>((word ^ (ones * '0'))
                               << (8 * (sizeof word - digits)));
    if ((static_cast<Word>(v + ones * 0x76) | v) & (ones * 0x80)) return false;
    // Pairs, fours (and eights) of digits summed by multiplication.
    v = (v * 10 + (v >> 8)) & static_cast<Word>(~Word{0} / 0xFFFF * 0xFF);
    v = (v * 100 + (v >> 16)) &
        static_cast<Word>(~Word{0} / 0xFFFFFFFF * 0xFFFF);
    if constexpr (sizeof word == 8) v = (v * 10000 + (v >> 32)) & 0xFFFFFFFF;
    value = static_cast<std::int64_t>(v);
    return true;
  }

  [[gnu::cold, gnu::noinline]] Got fail(ErrorKind kind,
                                        const std::string& message) noexcept {
    lines_.stop();
    error_.emplace(kind, Error::Static{&message});
    return Got::failed;
  }
  // A refused line to the handler, or to the log.
  [[gnu::cold, gnu::noinline]] void refuse(std::string_view line,
                                           const Error& why) {
    if (onRefused_)
      onRefused_(line, why);
    else
      Log(concat({"Error parsing ", Quote(line), ": ", Quote(why.message())}));
  }

  LineBuffer lines_;
  ItemView view_;
  std::vector<std::string_view> extras_;  // view_.Extras points into it
  RefusedLine onRefused_;
  std::optional<Error> error_;
  bool endedByDot_ = false;
};

}  // namespace gopher::detail
