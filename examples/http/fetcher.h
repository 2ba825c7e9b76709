// The gateway's one seam to gopherspace: start a fetch, hear its items or
// bytes and its end, pause, resume or cancel it. Everything runs on the
// gateway's loop thread.
#pragma once

#include <gopher/engine.h>

#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint64_t
#include <functional>   // std::function
#include <string_view>  // std::string_view

namespace gateway {

struct FetchDone {
  bool endedByDot = false;
  std::uint64_t bytes = 0;
};

struct FetchEvents {
  std::function<void(const gopher::ItemView& item)> onItem;  // menus
  std::function<void(std::string_view bytes)> onData;        // the rest
  // Exactly once and last, unless the fetch was cancelled: then maybe
  // never, and its outcome is of no interest.
  std::function<void(gopher::Result<FetchDone> outcome)> onDone;
};

class Fetcher {
 public:
  using Id = std::uint64_t;
  virtual ~Fetcher() = default;
  // Events come later from the loop, never from inside start. An error here
  // is only for want of memory or descriptors.
  virtual gopher::Result<Id> start(const gopher::Item& item,
                                   const gopher::FetchOptions& options,
                                   FetchEvents events) = 0;
  virtual void pause(Id id) = 0;
  virtual void resume(Id id) = 0;
  virtual void cancel(Id id) = 0;
  // The caps on fetches in flight, in all and per upstream server: fetches
  // beyond them wait their turn, in order, rather than fail.
  virtual void setLimits(const gopher::Engine::Limits& limits) = 0;
  // Started and not yet ended, and of those, waiting under the caps.
  virtual std::size_t active() = 0;
  virtual std::size_t waiting() = 0;
};

}  // namespace gateway
