#include "fetch.h"

#include <optional>  // std::optional
#include <vector>    // std::vector, the read buffer

namespace mirror {

namespace {

// What one read takes at most: a copy goes through this much memory at a
// time, whatever its size.
constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

gopher::Result<std::uint64_t> fetch(const gopher::Item& item,
                                    const gopher::FetchOptions& options,
                                    Sink& sink) {
  // A menu's request is the same bytes as a file's; read as a file, its
  // reply comes exactly as sent.
  gopher::Item asFile = item;
  asFile.Type = gopher::FILE;
  auto body = gopher::FetchFile(asFile, options);
  if (!body) return std::move(body).error();
  thread_local std::vector<char> buffer(kPiece);
  std::uint64_t total = 0;
  for (;;) {
    auto n = body->Read(buffer.data(), buffer.size());
    if (!n) return std::move(n).error();
    if (*n == 0) return total;
    total += *n;
    if (auto w = sink.data(std::string_view(buffer.data(), *n)); !w)
      return std::move(w).error();
  }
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
    if (state->refused) return;
    if (auto w = sink.data(bytes); !w) {
      state->refused = std::move(w).error();
      engine.Cancel(state->id);
    }
  };
  handlers.OnDone = [state, done = std::move(done)](
                        gopher::Result<gopher::FetchOutcome> outcome) {
    if (state->refused) return done(std::move(*state->refused));
    if (!outcome) return done(std::move(outcome).error());
    done(outcome->Bytes);
  };
  auto id = engine.Fetch(asFile, options, std::move(handlers));
  if (id) state->id = *id;
  return id;
}

}  // namespace mirror
