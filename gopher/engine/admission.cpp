// Admission and pacing: the caps on fetches in flight, in all and per
// server, the queue of each server, first come first, and the heap of the
// servers whose first waiting fetch may start.
#include <algorithm>  // std::min, the spread's bound
#include <random>     // std::uniform_real_distribution

#include "gopher/engine/heap.h"
#include "gopher/engine/job.h"
#include "gopher/engine/state.h"

namespace gopher {

using detail::Clock;
using detail::Job;
using detail::Server;

detail::Server& Engine::State::serverFor(const std::string& key) {
  auto it = servers.find(key);
  if (it != servers.end()) return *it->second;
  auto made = std::make_unique<Server>(*this, key);
  Server& server = *made;
  ready.reserve(servers.size() + 1);
  servers.emplace(key, std::move(made));
  room();
  return server;
}

bool Engine::State::roomAt(const Server& server) const {
  return limits.PerServer == 0 || server.inFlight < limits.PerServer;
}

bool Engine::State::pacedAt(const Server& server, Clock::time_point now) const {
  return limits.ServerInterval.count() > 0 && server.lastStart &&
         now < paceEnd(server);
}

Clock::time_point Engine::State::paceEnd(const Server& server) const {
  return *server.lastStart + std::chrono::duration_cast<Clock::duration>(
                                 limits.ServerInterval * server.spread);
}

void Engine::State::enqueue(Job& job) {
  Server& server = *job.server;
  const bool roomInAll = limits.InFlight == 0 || inFlight < limits.InFlight;
  if (server.head == nullptr && roomInAll && roomAt(server) &&
      !pacedAt(server, Clock::now()))
    return start(job);
  job.phase = Job::Phase::waiting;
  ++waiting;
  job.prev = server.tail;
  if (server.tail != nullptr)
    server.tail->next = &job;
  else
    server.head = &job;
  server.tail = &job;
  reconsider(server);
}

// Admitted: in flight from here, and started at the next turn, so that no
// handler runs inside the call that made room.
void Engine::State::start(Job& job) {
  job.admitted = true;
  job.phase = Job::Phase::starting;
  ++inFlight;
  ++job.server->inFlight;
  const Clock::time_point now = Clock::now();
  job.server->lastStart = now;
  if (limits.IntervalSpread > 0) {
    const double s = std::min(limits.IntervalSpread, 1.0);
    job.server->spread =
        std::uniform_real_distribution<double>(1 - s, 1 + s)(random);
  } else {
    job.server->spread = 1;
  }
  timer(&job, now);
}

void Engine::State::unwait(Job& job) {
  Server& server = *job.server;
  (job.prev != nullptr ? job.prev->next : server.head) = job.next;
  (job.next != nullptr ? job.next->prev : server.tail) = job.prev;
  job.next = job.prev = nullptr;
  --waiting;
}

void Engine::State::release(Job& job) {
  Server& server = *job.server;
  if (job.admitted) {
    job.admitted = false;
    --inFlight;
    --server.inFlight;
  }
  reconsider(server);
  admit();
}

namespace {

// The server whose first waiting fetch came first goes first.
bool earlierFirst(const Server* a, const Server* b) {
  return a->head->id < b->head->id;
}

void placeReady(Server* server, std::size_t i) { server->readyAt = i; }

}  // namespace

void Engine::State::readyPlace(std::size_t i) {
  detail::siftHeap(ready, i, earlierFirst, placeReady);
}

void Engine::State::readyRemove(Server& server) {
  const std::size_t i = server.readyAt;
  server.readyAt = Server::kNotReady;
  detail::leaveHeap(ready, i, earlierFirst, placeReady);
}

// Puts the server where its state says: among the ready, behind its pace,
// or, with nothing left to do, gone once its pace no longer binds.
void Engine::State::reconsider(Server& server) {
  const Clock::time_point now = Clock::now();
  const bool wanted = server.head != nullptr && roomAt(server);
  const bool paced = pacedAt(server, now);
  if (wanted && !paced) {
    timer(&server, std::nullopt);
    if (server.readyAt == Server::kNotReady) {
      server.readyAt = ready.size();
      ready.push_back(&server);  // within the room serverFor made
    }
    return readyPlace(server.readyAt);  // its first fetch may have changed
  }
  if (server.readyAt != Server::kNotReady) readyRemove(server);
  if (paced && (wanted || (server.head == nullptr && server.inFlight == 0)))
    return timer(&server, paceEnd(server));
  timer(&server, std::nullopt);
  if (server.head == nullptr && server.inFlight == 0)
    servers.erase(servers.find(server.key));
}

void Engine::State::admit() {
  if (orphaned) return;
  while (!ready.empty() &&
         (limits.InFlight == 0 || inFlight < limits.InFlight)) {
    Server& server = *ready.front();
    Job& job = *server.head;
    unwait(job);
    start(job);
    reconsider(server);
  }
}

void detail::Server::due(Clock::time_point) {
  Engine::State& state = engine;
  state.reconsider(*this);  // may free this
  state.admit();
}

}  // namespace gopher
