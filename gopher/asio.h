// gopher: the engine on an Asio io_context, with Asio's completion tokens.
// Optional: it needs Asio's headers (standalone Asio, Debian's libasio-dev,
// or Boost.Asio, libboost-dev) and nothing more of the library than
// gopher.h; the library itself never needs Asio.
//
//   #include <gopher/asio.h>            // standalone Asio
//   #define GOPHER_ASIO_BOOST 1         // or, before it: Boost.Asio
//
//   asio::io_context io;
//   auto engine = gopher::AsioEngine::Create(io);
//   if (!engine) return fail(engine.error().message());
//   // in a coroutine:
//   auto [ec, report] = co_await engine->Fetch(
//       uri, options, {.OnItem = ...}, asio::as_tuple(asio::use_awaitable));
//   if (ec) log(report.Failure->message());   // the library's own message
//
// Each fetch completes once, as Asio's operations do, with
//   void(std::error_code ec, gopher::FetchReport report)
// where ec is the Error's code() (compare it with std::errc, or switch on
// ErrorKind), or operation_aborted for a fetch cancelled, and the report
// holds the outcome or the Error with its message. Any completion token
// serves: a callback, use_awaitable (which throws std::system_error when ec
// is set; as_tuple or redirect_error keep the message), use_future,
// deferred. The completion runs through the handler's associated executor,
// never inside the engine; the reply's items or bytes come meanwhile to the
// Parts, on the io_context's thread.
//
// Cancellation: an operation cancelled through its handler's cancellation
// slot (any type: terminal, partial or total) ends its fetch, closing its
// connection, so that with Asio's awaitable operators
//   co_await (engine->Fetch(..., use_awaitable) || timer.async_wait(...))
// ends the fetch when the timer wins. Slots need Asio 1.19 or later (Boost
// 1.77); with older ones, cancel through the fetch's id (Parts::OnId and
// engine().Cancel).
//
// The io_context returns from run() once no fetch, no timer of the
// engine's and no work of the caller's is left: the engine's wake-up is
// waited on only while the engine has something to do. So a task meant for
// the engine's thread from another thread goes through asio::post to the
// io_context, not Engine::Post, whose wake-up nobody may be watching.
//
// Threads: everything runs on the thread that runs the io_context; run it
// on one thread (or give the engine a strand's worth of care: one thread at
// a time, which one io_context thread gives for free).
#pragma once

#if defined(GOPHER_ASIO_BOOST)
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/version.hpp>
#if BOOST_ASIO_VERSION >= 101900
#include <boost/asio/associated_cancellation_slot.hpp>
#define GOPHER_ASIO_SLOTS 1
#endif
#else
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/version.hpp>
#if ASIO_VERSION >= 101900
#include <asio/associated_cancellation_slot.hpp>
#define GOPHER_ASIO_SLOTS 1
#endif
#endif

#include <chrono>         // std::chrono::milliseconds
#include <cstdint>        // std::uint64_t
#include <functional>     // std::function
#include <memory>         // std::shared_ptr, std::unique_ptr
#include <optional>       // std::optional
#include <string>         // std::string
#include <string_view>    // std::string_view
#include <system_error>   // std::error_code
#include <unordered_map>  // the watched descriptors
#include <unordered_set>  // the fetches in flight
#include <utility>        // std::move
#include <variant>        // a fetch's target

#include "gopher/engine.h"  // Engine, and through it Item, FetchOptions, Result

namespace gopher {

// How a fetch through AsioEngine ended, beside its error_code: Outcome when
// the code is clear, Failure (the library's Error: kind, message, errno)
// when it is set.
struct FetchReport {
  FetchOutcome Outcome;
  std::optional<Error> Failure;
};

// Each flavour of Asio has an adapter of its own, so that a program may
// link code built with either.
#if defined(GOPHER_ASIO_BOOST)
inline namespace asio_boost {
namespace net = ::boost::asio;
#else
inline namespace asio_standalone {
namespace net = ::asio;
#endif

class AsioEngine {
 public:
  // What the reply hands out as it comes, on the io_context's thread; the
  // completion says how it ended.
  struct Parts {
    std::function<void(const ItemView& item)> OnItem = nullptr;  // menus
    std::function<void(std::string_view bytes)> OnData = nullptr;
    // The fetch's id, for engine().Pause, Resume and Cancel, as soon as the
    // fetch has one: when the operation is initiated (at once for a
    // callback, at the co_await for use_awaitable).
    std::function<void(Engine::FetchId id)> OnId = nullptr;
  };

  // An engine driven by `io`. Fails as Engine::Create does.
  static Result<AsioEngine> Create(net::io_context& io) {
    auto engine = Engine::Create();
    if (!engine) return std::move(engine).error();
    try {
      auto impl = std::make_shared<Impl>(io, std::move(*engine));
      impl->attach();
      return AsioEngine(std::move(impl));
    } catch (const std::bad_alloc&) {
      return Error(ErrorKind::OutOfMemory, "out of memory");
    }
  }

  AsioEngine(AsioEngine&&) noexcept = default;
  AsioEngine& operator=(AsioEngine&& o) noexcept {
    if (this != &o) {
      close();
      impl_ = std::move(o.impl_);
    }
    return *this;
  }
  // Completes the fetches left with operation_aborted, as Asio's objects
  // do, then lets go of every descriptor and ends the engine.
  ~AsioEngine() { close(); }

  // Starts a fetch of a URI (its scheme decides TLS) or of an item, with
  // every FetchOptions field, and completes as the header says. A fetch
  // refused before any I/O completes so too, with its Error.
  template <typename Token>
  auto Fetch(std::string_view uri, FetchOptions options, Parts parts,
             Token&& token) {
    return start(Target(std::string(uri)), std::move(options), std::move(parts),
                 std::forward<Token>(token));
  }
  template <typename Token>
  auto Fetch(Item item, FetchOptions options, Parts parts, Token&& token) {
    return start(Target(std::move(item)), std::move(options), std::move(parts),
                 std::forward<Token>(token));
  }

  // The engine itself, for Pause, Resume, Cancel, SetLimits, After and
  // fetches with handlers of its own; on the io_context's thread only.
  Engine& engine() noexcept { return *impl_->engine; }

 private:
  using Want = Engine::Want;
  using Target = std::variant<std::string, Item>;

  // One descriptor the engine waits on, waited on by a stream_descriptor
  // that never owns it (the engine closes its own). A wait's completion
  // counts only while its epoch is the direction's: the engine may have
  // forgotten the descriptor, or its wake-up gone idle, meanwhile.
  struct Watch {
    Watch(net::io_context& io, int d) : descriptor(io, d), fd(d) {}
    net::posix::stream_descriptor descriptor;
    int fd;
    Want want = Want::None;
    bool armed[2] = {false, false};  // read, write
    std::uint64_t epoch[2] = {0, 0};
  };

  struct Impl {
    Impl(net::io_context& i, Engine e)
        : io(i), timer(i), engine(std::move(e)) {}

    void attach() {
      wake = engine->WakeDescriptor();
      engine->WatchSockets([this](int fd, Want want) { watch(fd, want); });
      engine->WatchTimer(
          [this](std::optional<std::chrono::milliseconds> in) { time(in); });
    }

    static bool wants(Want want, bool read) {
      return read ? want == Want::Read || want == Want::ReadWrite
                  : want == Want::Write || want == Want::ReadWrite;
    }

    void watch(int fd, Want want) {
      auto it = watches.find(fd);
      if (want == Want::None) {
        if (it == watches.end()) return;
        forget(*it->second);
        watches.erase(it);
        return;
      }
      if (it == watches.end())
        it = watches.emplace(fd, std::make_shared<Watch>(io, fd)).first;
      it->second->want = want;
      arm(it->second, true);
      arm(it->second, false);
    }

    // Released, never closed, here; waits still armed complete as
    // cancelled and find their epoch gone.
    static void forget(Watch& w) {
      ++w.epoch[0];
      ++w.epoch[1];
      w.want = Want::None;
      cancelWaits(w);
      (void)w.descriptor.release();
    }

    static void cancelWaits(Watch& w) {
#if defined(GOPHER_ASIO_BOOST)
      boost::system::error_code ignored;
#else
      std::error_code ignored;
#endif
      w.descriptor.cancel(ignored);
      w.armed[0] = w.armed[1] = false;
    }

    // The wake-up only while the engine has something to do, so that
    // run() may return once it has not.
    bool waited(const Watch& w) const {
      return w.fd != wake || !engine->Idle();
    }

    void arm(const std::shared_ptr<Watch>& w, bool read) {
      const int d = read ? 0 : 1;
      if (w->armed[d] || !wants(w->want, read) || !waited(*w)) return;
      w->armed[d] = true;
      w->descriptor.async_wait(read ? net::posix::descriptor_base::wait_read
                                    : net::posix::descriptor_base::wait_write,
                               [this, w, read, d, epoch = w->epoch[d],
                                alive = alive](const auto& ec) {
                                 if (epoch != w->epoch[d]) return;
                                 w->armed[d] = false;
                                 if (ec == net::error::operation_aborted)
                                   return;
                                 if (!wants(w->want, read)) return;
                                 // A failed descriptor is reported readable:
                                 // the engine's read finds out why.
                                 engine->SocketReady(w->fd, read || ec,
                                                     !read && !ec);
                                 if (!*alive)
                                   return;  // a handler ended the adapter
                                 if (epoch == w->epoch[d]) arm(w, read);
                                 settle();
                               });
    }

    // After each turn of the engine's: the wake-up waited on or not.
    void settle() {
      if (closing) return;
      auto it = watches.find(wake);
      if (it == watches.end()) return;
      Watch& w = *it->second;
      if (!waited(w)) {
        if (w.armed[0]) {
          ++w.epoch[0];
          cancelWaits(w);
        }
        return;
      }
      arm(it->second, true);
    }

    void time(std::optional<std::chrono::milliseconds> in) {
      ++timerEpoch;
      timer.cancel();
      if (closing) return;
      if (in) {
        timer.expires_after(*in);
        timer.async_wait(
            [this, epoch = timerEpoch, alive = alive](const auto& ec) {
              if (ec || epoch != timerEpoch) return;
              engine->TimerDue();
              if (*alive) settle();
            });
      }
      settle();
    }

    // The engine, the last member, goes first and tells what to forget:
    // nothing is armed again meanwhile.
    ~Impl() {
      *alive = false;
      closing = true;
    }

    net::io_context& io;
    net::steady_timer timer;
    std::uint64_t timerEpoch = 0;
    std::unordered_map<int, std::shared_ptr<Watch>> watches;
    int wake = -1;
    bool closing = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::unordered_set<Engine::FetchId> fetches;  // to abort at the end
    std::optional<Engine> engine;
  };

  explicit AsioEngine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  void close() {
    if (!impl_) return;
    Impl& impl = *impl_;
    // Each OnDone posts its completion and takes its id out of the set.
    const std::unordered_set<Engine::FetchId> left = impl.fetches;
    for (Engine::FetchId id : left) impl.engine->Cancel(id);
    // The engine tells what to forget as it goes; the timer stays quiet.
    impl.closing = true;
    impl.engine.reset();
    ++impl.timerEpoch;
    impl.timer.cancel();
    impl_.reset();
  }

  // A fetch cancelled ends as Asio's own operations do.
  static std::error_code codeOf(const Error& error) {
    if (error.kind() != ErrorKind::Canceled) return error.code();
#if defined(GOPHER_ASIO_BOOST)
    return boost::system::error_code(net::error::operation_aborted);
#else
    return net::error::operation_aborted;
#endif
  }

  template <typename Handler>
  struct Pending {
    Pending(Handler h, net::io_context& io)
        : handler(std::move(h)), work(net::make_work_guard(io)) {
#if GOPHER_ASIO_SLOTS
      slot = net::get_associated_cancellation_slot(handler);
#endif
    }
    Handler handler;
    net::executor_work_guard<net::io_context::executor_type> work;
#if GOPHER_ASIO_SLOTS
    net::cancellation_slot slot;
#endif
  };

  template <typename Token>
  auto start(Target target, FetchOptions options, Parts parts, Token&& token) {
    // What the fetch needs travels in one shared block: Asio may copy the
    // initiation, and a coroutine's arguments are gone by the co_await.
    struct Request {
      Target target;
      FetchOptions options;
      Parts parts;
    };
    auto request = std::make_shared<Request>(
        Request{std::move(target), std::move(options), std::move(parts)});
    return net::async_initiate<Token, void(std::error_code, FetchReport)>(
        [impl = impl_, request](auto handler) {
          initiate(impl, *request, std::move(handler));
        },
        token);
  }

  template <typename Handler, typename Request>
  static void initiate(const std::shared_ptr<Impl>& impl, Request& request,
                       Handler handler) {
    auto pending =
        std::make_shared<Pending<Handler>>(std::move(handler), impl->io);
    auto id = std::make_shared<Engine::FetchId>(0);
    std::weak_ptr<Impl> weak = impl;
    auto complete = [pending, weak, id](Result<FetchOutcome> outcome) {
      if (auto impl = weak.lock()) impl->fetches.erase(*id);
#if GOPHER_ASIO_SLOTS
      if (pending->slot.is_connected()) pending->slot.clear();
#endif
      std::error_code ec;
      FetchReport report;
      if (outcome) {
        report.Outcome = *outcome;
      } else {
        ec = codeOf(outcome.error());
        report.Failure = std::move(outcome).error();
      }
      auto executor = net::get_associated_executor(
          pending->handler, pending->work.get_executor());
      net::post(executor, [pending, ec, report = std::move(report)]() mutable {
        auto work = std::move(pending->work);
        std::move(pending->handler)(ec, std::move(report));
      });
    };
    FetchHandlers handlers{std::move(request.parts.OnItem),
                           std::move(request.parts.OnData), complete};
    auto started = std::visit(
        [&](auto& target) {
          return impl->engine->Fetch(target, request.options,
                                     std::move(handlers));
        },
        request.target);
    if (!started) return complete(std::move(started).error());
    *id = *started;
    impl->fetches.insert(*started);
    if (request.parts.OnId) request.parts.OnId(*started);
#if GOPHER_ASIO_SLOTS
    if (pending->slot.is_connected())
      // Ended from the io_context rather than inside the slot's own call,
      // whose handler the ending clears.
      pending->slot.assign([weak, fetch = *started](net::cancellation_type) {
        if (auto impl = weak.lock())
          net::post(impl->io, [weak, fetch] {
            if (auto impl = weak.lock()) {
              impl->engine->Cancel(fetch);
              impl->settle();
            }
          });
      });
#endif
    impl->settle();
  }

  std::shared_ptr<Impl> impl_;
};

}  // namespace asio_standalone / asio_boost
}  // namespace gopher
