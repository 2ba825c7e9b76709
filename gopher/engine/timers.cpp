// The engine's heap of timers, earliest first, whose entries are fetches,
// tasks of After's and servers' paces; what falls due runs, and the
// foreign loop is told when the next one does.
#include <chrono>  // std::chrono::ceil

#include "gopher/engine/heap.h"
#include "gopher/engine/job.h"
#include "gopher/engine/state.h"

namespace gopher {

using detail::Alarm;
using detail::Clock;
using detail::Job;
using detail::Server;
using detail::Timed;

namespace {

bool before(const Timed* a, const Timed* b) {
  return a->key < b->key || (a->key == b->key && a->order < b->order);
}

void placeTimer(Timed* entry, std::size_t i) { entry->at = i; }

}  // namespace

void Engine::State::place(std::size_t i) {
  detail::siftHeap(timers, i, before, placeTimer);
}

void Engine::State::unplace(Timed* entry) {
  const std::size_t i = entry->at;
  entry->at = Timed::kNoTimer;
  detail::leaveHeap(timers, i, before, placeTimer);
}

void Engine::State::timer(Timed* entry, std::optional<Clock::time_point> at) {
  entry->want = at;
  if (!at) {
    if (entry->at != Timed::kNoTimer) unplace(entry);
    return;
  }
  // An entry that falls due no later than wanted stays: it finds out then.
  if (entry->at != Timed::kNoTimer) {
    if (entry->key <= *at) return;
    entry->key = *at;
    entry->order = ++timerOrder;
    return place(entry->at);
  }
  entry->key = *at;
  entry->order = ++timerOrder;
  entry->at = timers.size();
  timers.push_back(entry);  // within the room made for it
  place(entry->at);
}

void Engine::State::runTimers() {
  if (timers.empty()) return;
  const Clock::time_point now = Clock::now();
  while (!orphaned && !timers.empty() && timers.front()->key <= now) {
    Timed* entry = timers.front();
    if (entry->want && *entry->want > now) {
      entry->key = *entry->want;
      entry->order = ++timerOrder;
      place(0);
      continue;
    }
    unplace(entry);
    entry->want.reset();
    switch (entry->kind) {
      case Timed::Kind::job:
        static_cast<Job*>(entry)->due(now);
        break;
      case Timed::Kind::alarm:
        static_cast<Alarm*>(entry)->due(now);
        break;
      case Timed::Kind::server:
        static_cast<Server*>(entry)->due(now);
        break;
    }
  }
}

void Engine::State::reportTimer() {
  if (!timerFn || orphaned) return;
  std::optional<Clock::time_point> next;
  if (!timers.empty()) next = timers.front()->key;
  if (reportedAny && next == reported) return;
  reportedAny = true;
  reported = next;
  if (!next) return timerFn(std::nullopt);
  const auto in =
      std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
  timerFn(in.count() < 0 ? std::chrono::milliseconds(0) : in);
}

// --- Tasks of After's

detail::Alarm::~Alarm() { engine.timer(this, std::nullopt); }

void detail::Alarm::due(Clock::time_point) {
  auto it = engine.alarms.find(id);
  std::unique_ptr<Alarm> self = std::move(it->second);
  engine.alarms.erase(it);
  task(*engine.self);
}

}  // namespace gopher
