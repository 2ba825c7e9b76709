#include "gopher/engine.h"

namespace gopher {

struct Engine::State {};

Engine::Engine(std::unique_ptr<State> state) noexcept
    : state_(std::move(state)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

Result<Engine> Engine::Create() {
  return Error(ErrorKind::Other, "the engine is not built yet");
}
Result<Engine::FetchId> Engine::Fetch(const Item&, const FetchOptions&,
                                      FetchHandlers) {
  return Error(ErrorKind::Other, "the engine is not built yet");
}
Result<Engine::FetchId> Engine::Fetch(std::string_view, const FetchOptions&,
                                      FetchHandlers) {
  return Error(ErrorKind::Other, "the engine is not built yet");
}
void Engine::Pause(FetchId) noexcept {}
void Engine::Resume(FetchId) noexcept {}
void Engine::Cancel(FetchId) noexcept {}
std::size_t Engine::Active() const noexcept { return 0; }
Result<void> Engine::Run() { return {}; }
Result<std::size_t> Engine::RunOnce(std::optional<std::chrono::milliseconds>) {
  return std::size_t{0};
}
void Engine::WatchSockets(std::function<void(int, Want)>) {}
void Engine::WatchTimer(
    std::function<void(std::optional<std::chrono::milliseconds>)>) {}
void Engine::SocketReady(int, bool, bool) {}
void Engine::TimerDue() {}
Result<void> Engine::Post(std::function<void(Engine&)>) {
  return Error(ErrorKind::Other, "the engine is not built yet");
}

}  // namespace gopher
