#include "fetch.h"

#include <optional>  // std::optional
#include <utility>   // std::exchange

namespace mirror {

namespace {

// The engine runs its handlers on the thread that drives it.
thread_local std::exception_ptr escaped;

// Runs a handler's body unless an earlier one has thrown; keeps what it
// throws.
template <typename F>
void guarded(F&& body) noexcept {
  if (escaped) return;
  try {
    body();
  } catch (...) {
    escaped = std::current_exception();
  }
}

}  // namespace

void rethrowEscaped() {
  if (escaped) std::rethrow_exception(std::exchange(escaped, nullptr));
}

gopher::Result<gopher::Engine::FetchId> start(
    gopher::Engine& engine, const gopher::Item& item,
    const gopher::FetchOptions& options, Sink& sink,
    std::function<void(gopher::Result<std::uint64_t>)> done) {
  gopher::Item asFile = item;
  asFile.Type = gopher::FILE;
  // Shared by the handlers: the sink's error, which ends the fetch, and
  // the fetch's id, which the handlers need to end it.
  struct State {
    std::optional<gopher::Error> refused;
    gopher::Engine::FetchId id = 0;
  };
  auto state = std::make_shared<State>();
  gopher::FetchHandlers handlers;
  handlers.OnData = [&engine, &sink, state](std::string_view bytes) {
    guarded([&] {
      if (state->refused) return;
      if (auto w = sink.data(bytes); !w) {
        state->refused = std::move(w).error();
        engine.Cancel(state->id);
      }
    });
  };
  handlers.OnDone = [state, done = std::move(done)](
                        gopher::Result<gopher::FetchOutcome> outcome) {
    guarded([&] {
      if (state->refused) return done(std::move(*state->refused));
      if (!outcome) return done(std::move(outcome).error());
      done(outcome->Bytes);
    });
  };
  auto id = engine.Fetch(asFile, options, std::move(handlers));
  if (id) state->id = *id;
  return id;
}

}  // namespace mirror
