// The end of a run: the crawl runs on a thread of its own while the main
// thread waits for it or for a signal; after a signal the fetches in flight
// get a short grace to end through the stop, else the run gives up on them.
#pragma once

#include <chrono>      // std::chrono::milliseconds
#include <functional>  // std::function

#include "watcher.h"

namespace mirror {

enum class Finish {
  done,         // the crawl ended by itself
  interrupted,  // it ended after a signal, within the grace
  abandoned,    // a fetch did not end within the grace: leave at once
};

// Runs `body` on a thread; if the watcher sees a signal, waits at most
// `grace` for it to end. On `abandoned` the thread is left running: the
// caller cleans up what must not stay and ends the process.
Finish runUntilDone(Watcher& watcher, const std::function<void()>& body,
                    std::chrono::milliseconds grace);

}  // namespace mirror
