// gopher: the engine, any number of fetches at once on the thread that
// drives it. gopher.h includes this header; it is documented here as part
// of the manual.
//
// A fetch is a state machine driven by readiness and timers: name lookup,
// the connect race (the second address family started after 300 ms, the
// addresses of a family tried one by one), the SOCKS5 handshake, TLS, the
// request's write and the reply's reads. Its reply arrives as it comes: a
// menu's items one at a time under the rules of MenuReader, a file's bytes
// in chunks. Every fetch ends exactly once, in OnDone, with its outcome or
// an Error of the kinds in gopher/result.h; the messages are those of the
// blocking calls, which run on the same machines.
//
// Two ways to drive it:
//
//   Its own loop (epoll underneath):
//
//     auto engine = gopher::Engine::Create();
//     if (!engine) return fail(engine.error().message());
//     for (const std::string& uri : uris)
//       engine->Fetch(uri, options, {.OnData = ..., .OnDone = ...});
//     engine->Run();                     // until no fetch is left
//
//   A foreign loop (epoll, libuv, Qt, Asio), in the shape of socket
//   callbacks: the engine says which descriptors it waits on and when its
//   next timer falls due, and the caller says what became ready.
//
//     engine->WatchSockets([&](int fd, gopher::Engine::Want want) { ... });
//     engine->WatchTimer([&](std::optional<std::chrono::milliseconds> in)
//     {...});
//     // when the loop sees fd ready:  engine->SocketReady(fd, r, w);
//     // when the timer fires:         engine->TimerDue();
//
// Threads: an engine belongs to the thread that drives it. Every member but
// Post is called on that thread only, and every handler runs there, from
// inside Run, RunOnce, SocketReady or TimerDue (never from inside Fetch,
// Pause, Resume or Cancel themselves). Post may be called from any thread;
// so may a stop of a fetch's FetchOptions::Stop token. Both wake the engine
// through an eventfd that it watches beside its sockets.
//
// An engine has a Context of its own (gopher.h), which its fetches share
// whatever their FetchOptions::Context says: one resolver, whose answers
// and queries in flight serve them all, and the TLS sessions to resume.
//
// Limits are errors, never losses: a fetch that finds the process out of
// descriptors ends with ErrorKind::Limit ("... socket: too many open
// files") and the others go on. The engine never spins: it sleeps in
// epoll_wait (or in the caller's loop) until a socket, a timer or a wake-up.
#pragma once

#include <chrono>       // std::chrono::milliseconds
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t, std::uint8_t
#include <functional>   // std::function
#include <memory>       // std::unique_ptr
#include <optional>     // std::optional
#include <string_view>  // std::string_view

#include "gopher/gopher.h"  // Item, ItemView, FetchOptions
#include "gopher/result.h"  // Result, Error

namespace gopher {

// How a fetch ended when it succeeded.
struct FetchOutcome {
  // For a menu: whether its "." line ended it (else the connection simply
  // closed). Always false for other types.
  bool EndedByDot = false;
  // How many bytes of the reply were read (after TLS, for gophers://).
  std::uint64_t Bytes = 0;
};

// What a fetch reports as its reply arrives. Called on the engine's thread,
// never re-entrantly for one fetch. A handler may call the engine (start
// fetches, pause, resume or cancel any of them), but must not destroy it.
struct FetchHandlers {
  // DIRECTORY and INDEXSEARCH: each item as MenuReader hands it out (lines
  // ParseItem refuses go to FetchOptions::OnRefused, or the log), valid
  // during the call.
  std::function<void(const ItemView& item)> OnItem;
  // Every other type: the reply's bytes as they come, valid during the call.
  std::function<void(std::string_view bytes)> OnData;
  // Exactly once, last: the outcome, or the Error with its kind. After it
  // the fetch's id names nothing.
  std::function<void(Result<FetchOutcome> outcome)> OnDone;
};

class Engine {
 public:
  // Fails only for want of descriptors (ErrorKind::Limit) or memory
  // (ErrorKind::OutOfMemory). Never throws.
  static Result<Engine> Create();

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  // Ends every fetch left, closing its connection, without calling OnDone.
  ~Engine();

  using FetchId = std::uint64_t;

  // Starts a fetch of an item (file, menu or search) or of a URI as Get
  // reads it (its scheme decides TLS), with every FetchOptions field: TLS,
  // ConnectTimeout, IdleTimeout, Deadline, Proxy, Stop, OnRefused,
  // ApproveAddress. Everything the blocking calls refuse before any I/O (a
  // URI that does not read, a selector with CR or LF, a proxy URI that
  // does not read, a token already stopped) comes back through OnDone, on
  // the engine's thread at its next turn, not here: the Error here is only
  // for want of memory or descriptors. The ids of fetches are never reused.
  Result<FetchId> Fetch(const Item& item, const FetchOptions& options,
                        FetchHandlers handlers);
  Result<FetchId> Fetch(std::string_view uri, const FetchOptions& options,
                        FetchHandlers handlers);

  // Stops reading the fetch's reply: its bytes wait in the kernel, so that
  // a consumer slower than the server holds a bounded amount of memory
  // (one read's worth and, for a menu, one line). Time-outs do not run
  // while paused, but the deadline does. Resume goes on where it stopped.
  // Ids of fetches that have ended are ignored.
  void Pause(FetchId id) noexcept;
  void Resume(FetchId id) noexcept;
  // Ends the fetch at once: its OnDone runs with ErrorKind::Canceled
  // ("operation canceled") before Cancel returns, unless Cancel was called
  // from inside one of the fetch's own handlers, in which case it runs as
  // that handler returns.
  void Cancel(FetchId id) noexcept;
  // The fetches that have not ended yet.
  std::size_t Active() const noexcept;

  // Its own loop: waits and dispatches until no fetch is left (tasks that
  // Post queued before that are run). Fails only when epoll itself does.
  Result<void> Run();
  // One wait, of at most `timeout` (none: until something happens), and
  // what became ready dispatched; gives the number of events handled.
  Result<std::size_t> RunOnce(std::optional<std::chrono::milliseconds> timeout);

  // A foreign loop. Set these before starting fetches; once WatchSockets
  // is set the engine no longer uses epoll, and tells `watch` each change
  // of what it waits on for a descriptor (Want::None: forget it; the
  // descriptor may be closed right after). Its own wake-up eventfd is among
  // them. `timer` gets the time until the next timer falls due whenever
  // that changes (nullopt: no timer), and TimerDue should be called then.
  enum class Want : std::uint8_t { None, Read, Write, ReadWrite };
  void WatchSockets(std::function<void(int fd, Want want)> watch);
  void WatchTimer(
      std::function<void(std::optional<std::chrono::milliseconds> in)> timer);
  // A watched descriptor became readable or writable (or failed: say
  // readable). Unknown descriptors are ignored. A loop that collects the
  // readiness of several descriptors before reporting it (one epoll_wait's
  // batch) drops what it collected for a descriptor that `watch` was told
  // to forget meanwhile: its number may already name a new socket, which
  // must not be told of the old one's events.
  void SocketReady(int fd, bool readable, bool writable);
  // The time WatchTimer gave has come: runs the timers that are due.
  void TimerDue();

  // From any thread: runs task on the engine's thread at its next turn,
  // waking it. Fails only for want of memory.
  Result<void> Post(std::function<void(Engine&)> task);

  struct State;

 private:
  explicit Engine(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace gopher
