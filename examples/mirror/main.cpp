// gopher-mirror: copies a gopher menu and every menu and file it reaches on
// the same server into a directory that a plain gopher server can serve.
#include <gopher/gopher.h>
#include <signal.h>  // signal, SIGPIPE
#include <unistd.h>  // isatty

#include <cstdlib>      // std::_Exit
#include <exception>    // std::exception_ptr
#include <memory>       // std::unique_ptr
#include <stop_token>   // std::stop_source
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

#include "../common/descriptors.h"
#include "../common/failure.h"
#include "../common/write.h"
#include "crawl.h"
#include "digest.h"
#include "options.h"
#include "reporter.h"
#include "shutdown.h"
#include "store.h"
#include "watcher.h"

namespace {

// How long an interrupted run waits for its fetches to end before it
// removes their temporaries itself and leaves.
constexpr auto kGrace = std::chrono::milliseconds(800);

int run(int argc, char** argv, std::unique_ptr<mirror::Store>& store) {
  // OpenSSL makes its tables on the first digest and does not survive
  // making them out of memory: that is done now, while there is room.
  (void)mirror::Digest::of("");
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  mirror::CommandLine command = mirror::parseCommandLine(program, args);
  switch (command.outcome) {
    case mirror::CommandLine::Outcome::run:
      break;
    case mirror::CommandLine::Outcome::help:
      (void)common::writeAll(2, command.usage);
      return 2;
    case mirror::CommandLine::Outcome::error:
      (void)common::writeAll(2, command.message + "\n" + command.usage);
      return 2;
  }
  const mirror::Settings& settings = command.settings;

  if (!settings.dryRun) {
    auto opened = mirror::Store::open(command.dir);
    if (!opened) {
      gopher::Log(opened.error().message());
      return 1;
    }
    store = std::move(*opened);
    // Before the state is read: two runs into one directory would each
    // fetch everything, and the last manifest would win. What the other
    // run made is left to it.
    if (auto locked = store->lock(); !locked) {
      gopher::Log(locked.error().message());
      return 1;
    }
  }

  std::unique_ptr<mirror::Manifest> manifest;
  if (store) {
    auto opened = mirror::Manifest::open(*store, mirror::startKey(settings),
                                         settings.force);
    if (!opened) {
      gopher::Log(opened.error().message());
      store->unlock();
      store->unmake();
      return 1;
    }
    manifest = std::move(*opened);
    // A run killed on its way (kill -9, a crash) left its temporaries.
    if (const auto swept = store->sweep(); swept.files > 0)
      gopher::Log("removed " + std::to_string(swept.files) +
                  (swept.files == 1 ? " temporary" : " temporaries") +
                  " left by an earlier run (" +
                  mirror::showBytes(static_cast<double>(swept.bytes)) + ")");
  }

  std::unique_ptr<mirror::Warc> warc;
  if (!settings.warc.empty() && !settings.dryRun) {
    auto opened = mirror::Warc::open(settings.warc);
    if (!opened) {
      gopher::Log(opened.error().message());
      if (store) store->unmake();
      return 1;
    }
    warc = std::move(*opened);
  }

  // Every thread started from here on leaves the two signals to the
  // watcher.
  mirror::blockSignals();
  std::stop_source stop;
  mirror::Tally tally;
  mirror::Reporter reporter(tally, ::isatty(2) == 1);
  mirror::Watcher watcher(stop);
  mirror::Ended ended;
  // What ended the crawl's thread, to be thrown again on this one.
  std::exception_ptr failure;
  const mirror::Finish finish = mirror::runUntilDone(
      watcher,
      [&] {
        try {
          ended = mirror::crawl(settings, store.get(), manifest.get(),
                                warc.get(), tally, reporter, stop.get_token());
        } catch (...) {
          failure = std::current_exception();
        }
      },
      kGrace);
  if (finish == mirror::Finish::abandoned) {
    // Fetches that did not end in time (a name lookup cannot be
    // canceled): their temporaries go now, and so does the process.
    if (store) store->abandon();
    reporter.note("gave up waiting for the fetches in flight");
    reporter.finish(settings.dryRun, "interrupted");
    std::_Exit(130);
  }
  if (failure) std::rethrow_exception(failure);
  if (ended.start) {
    // Nothing was mirrored: a directory made for it goes again.
    if (store) store->unmake();
    reporter.close();
    gopher::Log(ended.start->message());
    return 1;
  }
  const bool interrupted = finish == mirror::Finish::interrupted;
  if (ended.fatal) {
    reporter.note(ended.fatal->message());
    reporter.finish(settings.dryRun, "ended early");
    return 1;
  }
  reporter.finish(settings.dryRun, interrupted ? "interrupted" : "");
  if (interrupted) return 130;
  return tally.failures() > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  common::holdStandardDescriptors();
  ::signal(SIGPIPE, SIG_DFL);
  // Out of memory or of threads anywhere, the run ends with its message
  // and status 1, its temporaries removed.
  std::unique_ptr<mirror::Store> store;
  try {
    return run(argc, argv, store);
  } catch (...) {
    if (!common::logFailure(std::current_exception())) throw;
    if (store) store->abandon();
    return 1;
  }
}
