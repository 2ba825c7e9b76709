/*
 * Reads a menu from a byte source one line at a time and hands back each item parsed. Every call
 * to Next() works on the one State, whose view and extras are reused from line to line. Lines that
 * do not parse go to the callback, or to the log without one, and reading goes on.
 */
#include <new>          // std::bad_alloc
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "gopher/detail/lines.h"
#include "gopher/gopher.h"
#include "gopher/internal.h"

namespace gopher {

struct MenuReader::State {
  State(Source& from, std::optional<Stream> stream, RefusedLine refused)
      : owned(std::move(stream)),
        lines(owned ? *owned : from),
        onRefused(std::move(refused)) {}

  // Must stay declared before lines, whose initializer tests it and reads from the stream held
  // here.
  std::optional<Stream> owned;  // the connection, when the reader owns it
  detail::LineReader lines;
  ItemView view;
  std::vector<std::string_view> extras;  // view.Extras points into it
  RefusedLine onRefused;
  bool done = false;
};

MenuReader::MenuReader(Source& source, RefusedLine onRefused)
    : state_(new State(source, std::nullopt, std::move(onRefused))) {}

// The first argument only fills the reference parameter: owned is set, so State never reads from
// the moved-from stream.
MenuReader::MenuReader(Stream stream, RefusedLine onRefused)
    : state_(new State(stream, std::move(stream), std::move(onRefused))) {}

MenuReader::MenuReader(MenuReader&&) noexcept = default;
MenuReader& MenuReader::operator=(MenuReader&&) noexcept = default;
MenuReader::~MenuReader() = default;

Result<const ItemView*> MenuReader::Next() try {
  State& s = *state_;
  std::string_view line;
  while (!s.done) {
    switch (s.lines.next(line)) {
      case detail::LineReader::Status::line:
        break;
      case detail::LineReader::Status::end:
        s.done = true;
        continue;
      case detail::LineReader::Status::tooLong:
        return Error("menu line too long");
      case detail::LineReader::Status::failed:
        return s.lines.error();
    }
    // Trimmed first, so that the terminator's size test sees one character.
    line = detail::trimLineEnds(line);
    if (line.empty()) continue;
    if (line.size() == 1 && line[0] == END) {
      s.done = true;
      continue;
    }
    auto parsed =
        detail::parseFields(line, line, s.lines.tabs(line), s.view, s.extras);
    if (parsed) return &s.view;
    if (s.onRefused)
      s.onRefused(line, parsed.error());
    else
      Log(std::string("Error parsing ") + Quote(line) + ": " +
          Quote(parsed.error().message()));
  }
  // A null pointer in a successful Result means the menu has ended; later calls return it again
  // without reading.
  return static_cast<const ItemView*>(nullptr);
} catch (const std::bad_alloc&) {
  return Error("out of memory reading a menu");
}

}  // namespace gopher
