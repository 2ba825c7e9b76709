// One fetch of the engine's: started once admitted, its machine driven by
// the engine's events, and the reply handed out as it comes (a file's
// bytes, a menu's items), a fair share of reads in each turn.
#include "gopher/engine/job.h"

#include <new>          // std::bad_alloc
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace gopher::detail {

namespace {

// Reads of one fetch in one turn, so that a fast server cannot keep the
// others waiting.
constexpr int kReadsPerTurn = 8;

}  // namespace

void Job::due(Clock::time_point now) {
  try {
    switch (phase) {
      case Phase::starting:
        if (early) return end(std::move(*early));
        if (deadlineAfter) plan->deadline = now + *deadlineAfter;
        machine = std::make_unique<Machine>(*this, std::move(*plan));
        plan.reset();
        phase = Phase::setup;
        if (paused) machine->pause();
        machine->start();
        return afterMachine();
      case Phase::waiting:
        return;
      case Phase::setup:
        machine->due(now);
        return afterMachine();
      case Phase::reading:
        machine->due(now);
        return afterWait();
      case Phase::ended:
        return;
    }
  } catch (const std::bad_alloc&) {
    end(outOfMemory(messages::outOfMemoryFetching));
  }
}

void Job::ready(int fd, bool readable, bool writable) {
  try {
    if (phase == Phase::setup) {
      machine->ready(fd, readable, writable);
      return afterMachine();
    }
    if (phase == Phase::reading) {
      machine->ready(fd, readable, writable);
      afterWait();
    }
  } catch (const std::bad_alloc&) {
    end(outOfMemory(messages::outOfMemoryFetching));
  }
}

void Job::afterMachine() {
  if (machine->finished()) return end(machine->takeError());
  // The machine waits for the reply now, or has a read due at the next turn.
  if (machine->replying()) phase = Phase::reading;
}

void Job::afterWait() {
  if (machine->waiting()) return;
  // A wait ran out, while paused too.
  if (machine->expired()) return end(machine->takeExpiry());
  if (!paused) read();
}

void Job::read() {
  if (menu)
    readMenu();
  else
    readFile();
}

void Job::readFile() {
  Error failure(ErrorKind::IO, std::string());
  for (int i = 0; i < kReadsPerTurn; ++i) {
    const auto got = machine->read(engine.buffer.get(), kReadSize, failure);
    switch (got.status) {
      case Machine::Got::data:
        bytes += got.n;
        if (handlers.OnData && !call([&] {
              handlers.OnData(std::string_view(engine.buffer.get(), got.n));
            }))
          return;
        if (paused) return machine->pause();
        break;
      case Machine::Got::end:
        return end(FetchOutcome{false, bytes});
      case Machine::Got::failed:
        return end(std::move(failure));
      case Machine::Got::wait:
        return;
    }
  }
  // More may wait: the loop comes back, as the socket stays readable.
  machine->awaitReply();
}

void Job::readMenu() {
  Error failure(ErrorKind::IO, std::string());
  for (int reads = 0;;) {
    // What has come so far, item by item; a pause keeps the rest here.
    for (bool more = true; more;) {
      if (paused) return machine->pause();
      switch (feed.next()) {
        case MenuFeed::Got::item:
          if (handlers.OnItem && !call([&] { handlers.OnItem(feed.item()); }))
            return;
          break;
        case MenuFeed::Got::end:
          return end(FetchOutcome{feed.endedByDot(), bytes});
        case MenuFeed::Got::failed:
          return end(feed.error());
        case MenuFeed::Got::more:
          more = false;
          break;
      }
    }
    if (reads++ == kReadsPerTurn) return machine->awaitReply();
    auto room = feed.space();
    if (!room) return end(std::move(room).error());
    const auto got = machine->read(room->data(), room->size(), failure);
    switch (got.status) {
      case Machine::Got::data:
        bytes += got.n;
        feed.commit(got.n);
        break;
      case Machine::Got::end:
        feed.finish();
        break;
      case Machine::Got::failed:
        return end(std::move(failure));
      case Machine::Got::wait:
        return;
    }
  }
}

void Job::end(Result<FetchOutcome> outcome) {
  if (phase == Phase::ended) return;
  if (phase == Phase::waiting) engine.unwait(*this);
  phase = Phase::ended;
  stop.reset();
  if (token.stop_possible()) --engine.stoppable;
  machine.reset();
  engine.timer(this, std::nullopt);
  auto it = engine.jobs.find(id);
  std::unique_ptr<Job> self = std::move(it->second);
  engine.jobs.erase(it);
  // Freed after the turn: this call is still on its stack. Fetch made
  // room for it.
  engine.ended.push_back(std::move(self));
  if (server != nullptr) engine.release(*this);
  if (engine.orphaned) return;
  inHandler = true;
  if (handlers.OnDone) handlers.OnDone(std::move(outcome));
  inHandler = false;
}

}  // namespace gopher::detail

namespace gopher {

void Engine::State::cancel(Job& job) {
  if (job.phase == Job::Phase::ended) return;
  if (job.inHandler) {
    job.cancelPending = true;
    return;
  }
  job.end(Error(ErrorKind::Canceled, detail::messages::operationCanceled));
}

}  // namespace gopher
