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

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t
#include <new>          // std::bad_alloc
#include <optional>     // std::optional, the error
#include <span>         // std::span, the room for arriving bytes
#include <string_view>  // std::string_view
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
      LineBuffer::LineTabs tabs;
      for (;;) {
        switch (lines_.next(line, tabs)) {
          case LineBuffer::Status::line:
            break;
          case LineBuffer::Status::more:
            return Got::more;
          case LineBuffer::Status::end:
            return error_ ? Got::failed : Got::end;
          case LineBuffer::Status::tooLong:
            return fail(ErrorKind::Protocol, messages::menuLineTooLong);
        }
        // The TABs' offsets hold for the trimmed line when nothing went
        // from its front, as in every line that starts with its type.
        const char* const front = line.data();
        line = trimLineEnds(line);
        if (line.data() != front) tabs.n = LineBuffer::LineTabs::unknown;
        if (line.empty()) continue;
        if (line.size() == 1 && line[0] == END) {
          endedByDot_ = true;
          lines_.stop();
          return Got::end;
        }
        if (quick(line, tabs)) return Got::item;
        auto parsed =
            parseFields(line, line, lines_.tabs(line), view_, extras_);
        if (parsed) return Got::item;
        refuse(line, parsed.error());
      }
    } catch (const std::bad_alloc&) {
      return fail(ErrorKind::OutOfMemory, messages::outOfMemoryReadingAMenu);
    }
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
  // MarshalText writes it. Parsed here as parseFields would, from the
  // TABs the line search marked; anything else is left to parseFields.
  [[gnu::always_inline]] bool quick(std::string_view text,
                                    LineBuffer::LineTabs& found) {
    const std::size_t* tab = found.at;
    std::size_t tabs = found.n;
    if (tabs == LineBuffer::LineTabs::unknown)
      tabs = lines_.firstTabs(text, found.at);
    if (tabs < 3 || tabs > 4 || tab[0] == 0) return false;
    const char* p = text.data();
    const std::size_t portEnd = tabs == 3 ? text.size() : tab[3];
    const std::size_t digits = portEnd - tab[2] - 1;
    // One to five digits, no leading zero but "0".
    if (digits == 0 || digits > 5 || (p[tab[2] + 1] == '0' && digits > 1))
      return false;
    std::int64_t port = 0;
    for (std::size_t i = tab[2] + 1; i < portEnd; ++i) {
      const unsigned d = static_cast<unsigned char>(p[i]) - '0';
      if (d > 9) return false;
      port = port * 10 + d;
    }
    view_.Type = ItemType{static_cast<std::uint8_t>(p[0])};
    view_.Description = std::string_view(p + 1, tab[0] - 1);
    view_.Selector = std::string_view(p + tab[0] + 1, tab[1] - tab[0] - 1);
    view_.Host = std::string_view(p + tab[1] + 1, tab[2] - tab[1] - 1);
    view_.Port = port;
    if (tabs == 3) {
      view_.Extras = {};
    } else {
      extras_.clear();
      extras_.emplace_back(p + tab[3] + 1, text.size() - tab[3] - 1);
      view_.Extras = extras_;
    }
    ViewAccess::cache(view_, text);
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
