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

Result<const ItemView*> MenuReader::Next() try {
  if (!state_)
    return detail::outOfMemory(detail::messages::outOfMemoryReadingAMenu);
  State& s = *state_;
  for (;;) {
    switch (s.feed.next()) {
      case detail::MenuFeed::Got::item:
        return &s.feed.item();
      case detail::MenuFeed::Got::end:
        return static_cast<const ItemView*>(nullptr);
      case detail::MenuFeed::Got::failed:
        return s.feed.error();
      case detail::MenuFeed::Got::more:
        break;
    }
    auto room = s.feed.space();
    if (!room) return std::move(room).error();
    Result<std::size_t> got = s.source->Read(room->data(), room->size());
    if (!got) return std::move(got).error();
    if (*got == 0)
      s.feed.finish();
    else
      s.feed.commit(*got);
  }
} catch (const std::bad_alloc&) {
  // From the source's Read, or the refusal handler.
  return detail::outOfMemory(detail::messages::outOfMemoryReadingAMenu);
}

}  // namespace gopher
