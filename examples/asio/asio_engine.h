// A gopher::Engine driven by an asio::io_context through the engine's
// foreign-loop face, so that a program on standalone Asio can co_await a
// fetch beside its other work:
//
//   auto engine = AsioEngine::Create(io);              // on io's thread
//   auto outcome = co_await (*engine)->Fetch(uri, options, {.OnItem = ...},
//                                            asio::use_awaitable);
//
// Each descriptor the engine waits on is watched by an
// asio::posix::stream_descriptor that never owns it (the engine closes its
// own sockets), and its next timer by one asio::steady_timer. Everything
// runs on the io_context's thread, as the engine requires: run the
// io_context on one thread only.
#pragma once

#include <gopher/gopher.h>

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

class AsioEngine {
 public:
  // What the reply hands out as it comes; OnDone is the completion.
  struct Parts {
    std::function<void(const gopher::ItemView&)> OnItem;
    std::function<void(std::string_view)> OnData;
  };

  static gopher::Result<std::unique_ptr<AsioEngine>> Create(
      asio::io_context& io) {
    auto engine = gopher::Engine::Create();
    if (!engine) return engine.error();
    return std::unique_ptr<AsioEngine>(new AsioEngine(io, std::move(*engine)));
  }

  AsioEngine(const AsioEngine&) = delete;
  AsioEngine& operator=(const AsioEngine&) = delete;
  // The engine ends the fetches left without completing them; the waits
  // on their descriptors are released first.
  ~AsioEngine() {
    for (auto& [fd, watch] : watches_) forget(*watch);
    watches_.clear();
    engine_.reset();
    timer_.cancel();
  }

  // Starts a fetch and completes with its Result<FetchOutcome> (Asio's
  // completion-token form: a callback, asio::use_awaitable, ...). The
  // completion is posted to the io_context, never run inside the engine.
  template <typename Token>
  auto Fetch(std::string uri, gopher::FetchOptions options, Parts parts,
             Token&& token) {
    // What the fetch needs travels in one shared block: the initiation is
    // copied around by Asio, and its arguments are a coroutine's.
    struct Request {
      std::string uri;
      gopher::FetchOptions options;
      Parts parts;
    };
    auto request = std::make_shared<Request>(
        Request{std::move(uri), std::move(options), std::move(parts)});
    using Signature = void(gopher::Result<gopher::FetchOutcome>);
    return asio::async_initiate<Token, Signature>(
        [this, request](auto handler) {
          this->start(*request, std::move(handler));
        },
        token);
  }

  gopher::Engine& engine() { return *engine_; }

 private:
  using Want = gopher::Engine::Want;

  struct Watch {
    Watch(asio::io_context& io, int fd) : descriptor(io, fd), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    int fd;
    Want want = Want::None;
    bool reading = false, writing = false;  // a wait is armed
    bool live = true;  // false once the engine forgot the descriptor
  };

  static bool wants(Want want, asio::posix::descriptor_base::wait_type type) {
    if (type == asio::posix::descriptor_base::wait_read)
      return want == Want::Read || want == Want::ReadWrite;
    return want == Want::Write || want == Want::ReadWrite;
  }

  AsioEngine(asio::io_context& io, gopher::Engine engine)
      : io_(io), timer_(io), engine_(std::move(engine)) {
    engine_->WatchSockets([this](int fd, Want want) { watch(fd, want); });
    engine_->WatchTimer(
        [this](std::optional<std::chrono::milliseconds> in) { time(in); });
  }

  // std::function needs a copyable target; the handler moves only, so it
  // waits in a shared block, with work that keeps the io_context running.
  template <typename Handler, typename Request>
  void start(Request& request, Handler handler) {
    struct Pending {
      Handler handler;
      asio::executor_work_guard<asio::io_context::executor_type> work;
    };
    auto pending = std::make_shared<Pending>(
        Pending{std::move(handler), asio::make_work_guard(io_)});
    auto complete = [pending](gopher::Result<gopher::FetchOutcome> outcome) {
      auto executor = asio::get_associated_executor(
          pending->handler, pending->work.get_executor());
      asio::post(executor, [pending, outcome = std::move(outcome)]() mutable {
        std::move(pending->handler)(std::move(outcome));
      });
    };
    auto id = engine_->Fetch(request.uri, request.options,
                             {.OnItem = std::move(request.parts.OnItem),
                              .OnData = std::move(request.parts.OnData),
                              .OnDone = complete});
    if (!id) complete(id.error());
  }

  void watch(int fd, Want want) {
    auto it = watches_.find(fd);
    if (want == Want::None) {
      if (it == watches_.end()) return;
      forget(*it->second);
      watches_.erase(it);
      return;
    }
    if (it == watches_.end())
      it = watches_.emplace(fd, std::make_shared<Watch>(io_, fd)).first;
    const std::shared_ptr<Watch>& w = it->second;
    w->want = want;
    arm(w, asio::posix::descriptor_base::wait_read);
    arm(w, asio::posix::descriptor_base::wait_write);
  }

  // The descriptor is the engine's: released, never closed, here. Waits
  // still armed complete as canceled and find the watch no longer live.
  static void forget(Watch& w) {
    w.live = false;
    asio::error_code ignored;
    w.descriptor.cancel(ignored);
    w.descriptor.release();
  }

  // A wait for the direction, unless one is armed or the engine no longer
  // wants it. On completion the engine hears of the direction only if it
  // still wants it, and the wait is armed again if so.
  void arm(const std::shared_ptr<Watch>& w,
           asio::posix::descriptor_base::wait_type type) {
    const bool read = type == asio::posix::descriptor_base::wait_read;
    bool& armed = read ? w->reading : w->writing;
    if (armed || !wants(w->want, type)) return;
    armed = true;
    w->descriptor.async_wait(
        type, [this, w, type, read](const asio::error_code& ec) {
          (read ? w->reading : w->writing) = false;
          if (!w->live || ec == asio::error::operation_aborted) return;
          if (!wants(w->want, type)) return;
          // A failed descriptor is reported readable: the engine's read finds
          // out why.
          engine_->SocketReady(w->fd, read || ec, !read && !ec);
          if (w->live) arm(w, type);
        });
  }

  void time(std::optional<std::chrono::milliseconds> in) {
    ++timerGeneration_;
    timer_.cancel();
    if (!in) return;
    timer_.expires_after(*in);
    timer_.async_wait(
        [this, generation = timerGeneration_](const asio::error_code& ec) {
          if (ec || generation != timerGeneration_) return;
          engine_->TimerDue();
        });
  }

  asio::io_context& io_;
  std::uint64_t timerGeneration_ = 0;
  std::unordered_map<int, std::shared_ptr<Watch>> watches_;
  asio::steady_timer timer_;
  std::optional<gopher::Engine>
      engine_;  // reset first: it may still call watch()
};
