// gopher: the engine, any number of fetches at once on the thread that
// drives it. It includes gopher.h, whose items, options and errors it
// uses; it is documented here as part of the manual.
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
//   On Asio, gopher/asio.h does that for an io_context, and makes each
//   fetch an Asio operation with completion tokens and cancellation.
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
// files") and the others go on. SetLimits caps the fetches in flight, in
// all and per server, so that a crawl of any size meets no limit at all:
// the fetches beyond the caps wait their turn, in order. The engine never
// spins: it sleeps in epoll_wait (or in the caller's loop) until a socket, a
// timer or a wake-up.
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

// What a fetch reports as its reply arrives (name those wanted:
// {.OnData = ..., .OnDone = ...}). Called on the engine's thread,
// never re-entrantly for one fetch. A handler may call the engine (start
// fetches, pause, resume or cancel any of them), and may even destroy it
// (see ~Engine).
struct FetchHandlers {
  // DIRECTORY and INDEXSEARCH: each item as MenuReader hands it out (lines
  // ParseItem refuses go to FetchOptions::OnRefused, or the log), valid
  // during the call.
  std::function<void(const ItemView& item)> OnItem = nullptr;
  // Every other type: the reply's bytes as they come, valid during the call.
  std::function<void(std::string_view bytes)> OnData = nullptr;
  // Exactly once, last: the outcome, or the Error with its kind. After it
  // the fetch's id names nothing.
  std::function<void(Result<FetchOutcome> outcome)> OnDone = nullptr;
};

class Engine {
 public:
  // Fails only for want of descriptors (ErrorKind::Limit) or memory
  // (ErrorKind::OutOfMemory). Never throws.
  static Result<Engine> Create();

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  // Ends every fetch left, closing its connection, without calling OnDone,
  // and drops the timers and posted tasks left without running them. With
  // a foreign loop it first tells `watch` to forget each descriptor still
  // watched (Want::None), its wake-up included, and `timer` that there is
  // no timer (nullopt), then calls neither again. It may run inside a
  // handler, a timer's or a posted task (a program's shutdown path): no
  // handler runs after it, and the descriptors close as the engine's call
  // that ran the handler (Run, RunOnce, SocketReady, TimerDue, Cancel)
  // returns; that call returns at once, Run with success.
  ~Engine();

  using FetchId = std::uint64_t;

  // Caps on the fetches in flight, from the start of a fetch to its OnDone;
  // 0 is no cap. A fetch beyond a cap waits, neither started nor failed,
  // until the fetches before it leave room: fetches start in the order
  // Fetch was called, but for those whose server is at its cap, which let
  // the others by. A waiting fetch counts in Active(), and Cancel or a
  // stop end it as they would a fetch in flight; its time-outs, the
  // deadline among them, count from its start, not while it waits.
  struct Limits {
    std::size_t InFlight = 0;   // in all
    std::size_t PerServer = 0;  // to one server: host (in any case) and port
    // The least time between the starts of two fetches to one server.
    std::chrono::milliseconds ServerInterval{0};
    // Each such time a random 1 - IntervalSpread to 1 + IntervalSpread
    // times ServerInterval, drawn as a fetch starts (0 to 1; 0.5 is 0.5 to
    // 1.5 times), so that a crawl's requests come in no fixed rhythm.
    double IntervalSpread = 0;
  };
  // May be called at any time; fetches waiting start at the next turn if
  // the new caps leave room. The caps bind fetches started from then on;
  // a new interval counts from the last start of each server the engine
  // still knows: one with fetches, or whose wait had not yet passed. (A
  // server left idle once its wait is over is forgotten, so that a crawl
  // of many servers holds none of them.)
  void SetLimits(const Limits& limits) noexcept;
  // The fetches that wait for room under the caps.
  std::size_t Waiting() const noexcept;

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
  // The fetches that have not ended yet, those waiting under the caps
  // included.
  std::size_t Active() const noexcept;

  // A timer: runs task on the engine's thread once `delay` has passed
  // (0 or less: at the next turn, never inside this call), unless
  // CancelTimer comes first. Timers due at the same time run in the order
  // they were set. A timer waiting keeps Run going, and a foreign loop's
  // timer set. Like a posted task, it may call the engine, destroy it
  // included. Fails only for want of memory. Ids are never reused, and
  // never those of fetches.
  //
  //   // a back-off: try again in a second
  //   engine.After(1s, [=](gopher::Engine& e) { (void)e.Fetch(...); });
  using TimerId = std::uint64_t;
  Result<TimerId> After(std::chrono::milliseconds delay,
                        std::function<void(Engine&)> task);
  // Drops a timer that has not run: its task is destroyed unrun. False when
  // it has run, is running or was never set.
  bool CancelTimer(TimerId id) noexcept;

  // Its own loop: waits and dispatches until no fetch and no timer is left
  // (tasks that Post queued before that are run). Fails only when epoll
  // itself does.
  Result<void> Run();
  // One wait, of at most `timeout` (none: until something happens), and
  // what became ready dispatched; gives the number of events handled.
  Result<std::size_t> RunOnce(std::optional<std::chrono::milliseconds> timeout);

  // A foreign loop. Set these before starting fetches; once WatchSockets
  // is set the engine no longer uses epoll, and tells `watch` each change
  // of what it waits on for a descriptor (Want::None: forget it; the
  // descriptor may be closed right after), those it watched already among
  // them. Its own wake-up eventfd (WakeDescriptor) is one of them.
  //
  // `timer` holds one timer, which each call replaces: the time from now
  // until the engine's next timer falls due, rounded up to a millisecond,
  // or nullopt for none (cancel the loop's timer). It is called whenever
  // that time changes, again after each TimerDue, and at once by
  // WatchTimer. 0 ms means now: a fetch just started, resumed, or a timer
  // of 0 (a timerfd given an it_value of 0 disarms; give it 1 ns). Call
  // TimerDue when it expires, from the loop, never from inside `timer`.
  //
  // Both are called from inside the engine's members (Fetch, Cancel,
  // SocketReady, TimerDue, ~Engine, ...) and must not call the engine
  // back. WatchSockets(nullptr) goes back to epoll, with every descriptor
  // still watched.
  enum class Want : std::uint8_t { None, Read, Write, ReadWrite };
  void WatchSockets(std::function<void(int fd, Want want)> watch);
  void WatchTimer(
      std::function<void(std::optional<std::chrono::milliseconds> in)> timer);
  // The wake-up eventfd: Post and the stop of a fetch's token write to it.
  // A loop that should return once the engine has nothing to do (Asio's
  // run(), libuv's uv_unref) need not wait on it while Idle(); a task
  // posted from another thread then waits for the next fetch or timer.
  int WakeDescriptor() const noexcept;
  // No fetch, no timer and no posted task is left.
  bool Idle() const noexcept;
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
  void release() noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace gopher
