#include <new>       // std::nothrow, std::bad_alloc
#include <optional>  // std::optional

#include "gopher/gopher.h"
#include "gopher/text/items.h"
#include "gopher/text/menu_feed.h"

namespace gopher {

struct MenuReader::State {
  State(Source* from, std::optional<Stream> stream,
        RefusedLine refused) noexcept
      : owned(std::move(stream)),
        source(owned ? &*owned : from),
        feed(std::move(refused)) {}

  // Next() for the lines that the feed's fast way leaves.
  [[gnu::noinline]] Result<const ItemView*> next();

  std::optional<Stream> owned;  // the connection, when the reader owns it
  Source* source;
  detail::MenuFeed feed;
};

// Without its state the reader fails at its first Next(): a constructor
// has no way to say so without throwing.
MenuReader::MenuReader(Source& source, RefusedLine onRefused) noexcept
    : state_(new (std::nothrow)
                 State(&source, std::nullopt, std::move(onRefused))) {}

MenuReader::MenuReader(Stream stream, RefusedLine onRefused) noexcept
    : state_(new (std::nothrow)
                 State(nullptr, std::move(stream), std::move(onRefused))) {}

MenuReader::MenuReader(MenuReader&&) noexcept = default;
MenuReader& MenuReader::operator=(MenuReader&&) noexcept = default;
MenuReader::~MenuReader() = default;

void MenuReader::SetReadSize(std::size_t bytes) noexcept {
  if (state_) state_->feed.setReadSize(bytes);
}

bool MenuReader::EndedByDot() const noexcept {
  return state_ && state_->feed.endedByDot();
}

// Most lines are read by the feed's fast way, inline here; the rest, the
// reads and the ends go out of line, so that the common line pays for no
// more of a frame than its own work needs.
Result<const ItemView*> MenuReader::Next() {
  if (!state_) [[unlikely]]
    return detail::outOfMemory(detail::messages::outOfMemoryReadingAMenu);
  if (const ItemView* item = state_->feed.quickItem()) return item;
  return state_->next();
}

Result<const ItemView*> MenuReader::State::next() try {
  for (;;) {
    switch (feed.next()) {
      case detail::MenuFeed::Got::item:
        return &feed.item();
      case detail::MenuFeed::Got::end:
        return static_cast<const ItemView*>(nullptr);
      case detail::MenuFeed::Got::failed:
        return feed.error();
      case detail::MenuFeed::Got::more:
        break;
    }
    auto room = feed.space();
    if (!room) return std::move(room).error();
    Result<std::size_t> got = source->Read(room->data(), room->size());
    if (!got) return std::move(got).error();
    if (*got == 0)
      feed.finish();
    else
      feed.commit(*got);
  }
} catch (const std::bad_alloc&) {
  // From the source's Read, or the refusal handler.
  return detail::outOfMemory(detail::messages::outOfMemoryReadingAMenu);
}

}  // namespace gopher
