// The one place the mirror fetches: the reply to one selector, menus
// included, as the bytes that came, handed to a sink as they arrive. The
// crawl reads menus from those bytes itself, so that it can keep each line
// as it was. robots.txt comes this way too, beside the other fetches.
#pragma once

#include <gopher/engine.h>

#include <cstdint>      // std::uint64_t
#include <exception>    // std::exception_ptr
#include <functional>   // std::function
#include <memory>       // std::shared_ptr
#include <string_view>  // std::string_view

namespace mirror {

class Sink {
 public:
  virtual ~Sink() = default;
  // Some bytes of the reply, in order. An error ends the fetch with it.
  [[nodiscard]] virtual gopher::Result<void> data(std::string_view bytes) = 0;
};

// Sends the item's selector to its host and port on an engine, beside its
// other fetches, and hands the whole reply to the sink as it comes: `done` gets
// the outcome once, on the engine's thread, after the sink's last bytes; the
// sink must live until then. A sink's error ends the fetch with it. The id is
// for Pause and Resume; the Error only for want of memory or descriptors.
// An exception from the sink or from `done` (memory ran out) may not cross
// the engine's frames: it is kept, every handler on this thread does
// nothing from then on, and rethrowEscaped() throws it once the engine has
// returned.
[[nodiscard]] gopher::Result<gopher::Engine::FetchId> start(
    gopher::Engine& engine, const gopher::Item& item,
    const gopher::FetchOptions& options, Sink& sink,
    std::function<void(gopher::Result<std::uint64_t>)> done);

// Throws what a handler on this thread kept, if anything: called after each
// turn of the engine.
void rethrowEscaped();

}  // namespace mirror
