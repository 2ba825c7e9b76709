// MenuLines: the menu reader's line search, handed to programs whole.
#include <algorithm>  // std::min
#include <cstring>    // std::memcpy
#include <new>        // std::nothrow, std::bad_alloc
#include <optional>   // std::optional, the error that ended the lines

#include "gopher/base/messages.h"
#include "gopher/gopher.h"
#include "gopher/text/lines.h"

namespace gopher {

static_assert(MenuLines::Longest + 1 == detail::LineBuffer::kMaxLine,
              "a line with its LF fills the line buffer at most");

struct MenuLines::State {
  detail::LineBuffer lines;
  std::optional<Error> failed;
  bool finished = false;

  Result<void> fail(Error why) {
    lines.stop();
    failed = why;
    return why;
  }
  // Made without allocating, kept by reference.
  Error outOfMemory() noexcept {
    lines.stop();
    failed.emplace(
        detail::outOfMemory(detail::messages::outOfMemoryReadingAMenu));
    return *failed;
  }
  // Every line the buffer holds whole; with `last`, the line after the
  // last LF too.
  Result<void> drain(const Each& each, bool last) {
    for (;;) {
      std::string_view line;
      switch (lines.next(line)) {
        case detail::LineBuffer::Status::line:
          // Until the end every line was found at its LF, which follows it
          // in the buffer.
          if (!last) line = std::string_view(line.data(), line.size() + 1);
          if (auto r = each(line); !r) return fail(std::move(r).error());
          continue;
        case detail::LineBuffer::Status::more:
        case detail::LineBuffer::Status::end:
          return {};
        case detail::LineBuffer::Status::tooLong:
          return fail(Error(ErrorKind::Protocol,
                            Error::Static{&detail::messages::menuLineTooLong}));
      }
    }
  }
};

MenuLines::MenuLines() noexcept = default;
MenuLines::MenuLines(MenuLines&&) noexcept = default;
MenuLines& MenuLines::operator=(MenuLines&&) noexcept = default;
MenuLines::~MenuLines() = default;

// Memory may run out copying an error to keep, or in `each`.
Result<void> MenuLines::Feed(std::string_view bytes, const Each& each) try {
  if (!state_) {
    state_.reset(new (std::nothrow) State);
    if (!state_)
      return detail::outOfMemory(detail::messages::outOfMemoryReadingAMenu);
  }
  State& s = *state_;
  if (s.failed) return *s.failed;
  if (s.finished) return {};
  for (;;) {
    if (auto r = s.drain(each, false); !r) return r;
    if (bytes.empty()) return {};
    const std::span<char> room = s.lines.space();
    if (room.empty())
      return s.fail(
          detail::outOfMemory(detail::messages::outOfMemoryReadingAMenu));
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    s.lines.commit(n);
    bytes.remove_prefix(n);
  }
} catch (const std::bad_alloc&) {
  return state_->outOfMemory();
}

Result<void> MenuLines::Finish(const Each& each) try {
  if (!state_) return {};
  State& s = *state_;
  if (s.failed) return *s.failed;
  if (s.finished) return {};
  s.finished = true;
  // Whatever the buffer holds now has no LF: Feed took the lines before.
  s.lines.finish();
  return s.drain(each, true);
} catch (const std::bad_alloc&) {
  return state_->outOfMemory();
}

}  // namespace gopher
