#include "engine_fetcher.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>    // std::_Exit
#include <exception>  // std::terminate
#include <unordered_map>
#include <utility>  // std::forward

#include "../common/failure.h"

namespace gateway {
namespace {

namespace net = boost::asio;
using Want = gopher::Engine::Want;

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

class EngineFetcher final : public Fetcher {
 public:
  EngineFetcher(net::io_context& loop, gopher::Engine engine)
      : loop_(loop), engine_(std::move(engine)), timer_(loop) {
    engine_->WatchSockets(
        guarded([this](int fd, Want want) { watch(fd, want); }));
    engine_->WatchTimer(guarded(
        [this](std::optional<std::chrono::milliseconds> in) { arm(in); }));
  }
  ~EngineFetcher() override {
    // The engine tells what it forgets as it ends its fetches.
    engine_.reset();
    for (auto& [fd, w] : watches_) forget(*w);
  }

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
    return engine_->Fetch(item, options, std::move(handlers));
  }
  void pause(Id id) override { engine_->Pause(id); }
  void resume(Id id) override { engine_->Resume(id); }
  void cancel(Id id) override { engine_->Cancel(id); }

 private:
  // One watched descriptor. Waits in flight keep it alive; once the engine
  // forgets the descriptor (and may close it, and its number come back for
  // another socket) their completions find `gone` and do nothing.
  struct Watch {
    explicit Watch(net::io_context& loop, int fd) : sd(loop, fd), fd(fd) {}
    net::posix::stream_descriptor sd;
    int fd;
    Want want = Want::None;
    bool reading = false, writing = false, gone = false;
  };

  static bool wantsRead(Want w) {
    return w == Want::Read || w == Want::ReadWrite;
  }
  static bool wantsWrite(Want w) {
    return w == Want::Write || w == Want::ReadWrite;
  }

  void watch(int fd, Want want) {
    auto it = watches_.find(fd);
    if (want == Want::None) {
      if (it != watches_.end()) {
        forget(*it->second);
        watches_.erase(it);
      }
      return;
    }
    if (it == watches_.end())
      it = watches_.emplace(fd, std::make_shared<Watch>(loop_, fd)).first;
    it->second->want = want;
    arm(it->second);
  }

  void forget(Watch& w) {
    w.gone = true;
    w.want = Want::None;
    // Not closed: the descriptor is the engine's.
    boost::system::error_code ec;
    w.sd.cancel(ec);
    (void)w.sd.release();
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if (wantsRead(w->want) && !w->reading) {
      w->reading = true;
      // A wait re-arms the descriptor in Asio's epoll (EPOLL_CTL_MOD), which
      // reports it at once when it is ready already: bytes that came while
      // a fetch was paused are not missed.
      w->sd.async_wait(net::posix::stream_descriptor::wait_read,
                       [this, w](boost::system::error_code ec) {
                         if (ec != net::error::operation_aborted)
                           ready(w, true);
                         else
                           w->reading = false;
                       });
    }
    if (wantsWrite(w->want) && !w->writing) {
      w->writing = true;
      w->sd.async_wait(net::posix::stream_descriptor::wait_write,
                       [this, w](boost::system::error_code ec) {
                         if (ec != net::error::operation_aborted)
                           ready(w, false);
                         else
                           w->writing = false;
                       });
    }
  }

  void ready(const std::shared_ptr<Watch>& w, bool readable) {
    (readable ? w->reading : w->writing) = false;
    if (w->gone) return;
    if (readable ? !wantsRead(w->want) : !wantsWrite(w->want)) return;
    engine_->SocketReady(w->fd, readable, !readable);
    // The engine may have forgotten it meanwhile, or still want it.
    if (!w->gone) arm(w);
  }

  void arm(std::optional<std::chrono::milliseconds> in) {
    ++timerGeneration_;
    timer_.cancel();
    if (!in) return;
    timer_.expires_after(*in);
    timer_.async_wait(
        [this, g = timerGeneration_](boost::system::error_code ec) {
          if (ec || g != timerGeneration_) return;
          engine_->TimerDue();
        });
  }

  net::io_context& loop_;
  std::optional<gopher::Engine> engine_;
  net::steady_timer timer_;
  std::uint64_t timerGeneration_ = 0;
  std::unordered_map<int, std::shared_ptr<Watch>> watches_;
};

}  // namespace

gopher::Result<std::unique_ptr<Fetcher>> makeEngineFetcher(
    net::io_context& loop) {
  auto engine = gopher::Engine::Create();
  if (!engine) return std::move(engine).error();
  return std::unique_ptr<Fetcher>(
      std::make_unique<EngineFetcher>(loop, std::move(*engine)));
}

}  // namespace gateway
