#include "engine_fetcher.h"

// The gateway's loop is Boost.Asio's.
#define GOPHER_ASIO_BOOST 1
#include <gopher/asio.h>

#include <cstdlib>    // std::_Exit
#include <exception>  // std::terminate
#include <utility>    // std::forward

#include "../common/failure.h"

namespace gateway {
namespace {

// A handler the engine calls: no exception may cross the engine's frames,
// so running out of memory in one ends the gateway here, as main ends it
// for one from the loop's handlers.
template <typename F>
auto guarded(F f) {
  return [f = std::move(f)](auto&&... args) noexcept {
    try {
      f(std::forward<decltype(args)>(args)...);
    } catch (...) {
      if (common::logFailure(std::current_exception())) std::_Exit(1);
      std::terminate();
    }
  };
}

// The fetches go to the engine itself, with handlers of their own, so that
// their items, bytes and end come at once on the loop; the adapter drives
// the engine from the loop.
class EngineFetcher final : public Fetcher {
 public:
  explicit EngineFetcher(gopher::AsioEngine engine)
      : engine_(std::move(engine)) {}

  gopher::Result<Id> start(const gopher::Item& item,
                           const gopher::FetchOptions& options,
                           FetchEvents events) override {
    gopher::FetchHandlers handlers;
    if (events.onItem) handlers.OnItem = guarded(std::move(events.onItem));
    if (events.onData) handlers.OnData = guarded(std::move(events.onData));
    handlers.OnDone =
        guarded([done = std::move(events.onDone)](
                    gopher::Result<gopher::FetchOutcome> outcome) {
          if (!outcome) return done(std::move(outcome).error());
          done(FetchDone{outcome->EndedByDot, outcome->Bytes});
        });
    return engine_.engine().Fetch(item, options, std::move(handlers));
  }
  void pause(Id id) override { engine_.engine().Pause(id); }
  void resume(Id id) override { engine_.engine().Resume(id); }
  void cancel(Id id) override { engine_.engine().Cancel(id); }
  void setLimits(const gopher::Engine::Limits& limits) override {
    engine_.engine().SetLimits(limits);
  }
  std::size_t active() override { return engine_.engine().Active(); }
  std::size_t waiting() override { return engine_.engine().Waiting(); }

 private:
  gopher::AsioEngine engine_;
};

}  // namespace

gopher::Result<std::unique_ptr<Fetcher>> makeEngineFetcher(
    boost::asio::io_context& loop) {
  auto engine = gopher::AsioEngine::Create(loop);
  if (!engine) return std::move(engine).error();
  return std::unique_ptr<Fetcher>(
      std::make_unique<EngineFetcher>(std::move(*engine)));
}

}  // namespace gateway
