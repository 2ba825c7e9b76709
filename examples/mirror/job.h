// One try of an item, in flight on the engine: its sinks and their
// outputs, which go with it when it ends (a temporary uncommitted is
// removed).
#pragma once

#include <gopher/engine.h>
#include <gopher/gopher.h>

#include <chrono>       // std::chrono::steady_clock
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "fetch.h"
#include "file_copy.h"
#include "menu_copy.h"
#include "queue.h"
#include "warc.h"

namespace mirror {

// Collects a small reply whole: robots.txt's, and gopher+ attributes.
class Collect final : public Sink {
 public:
  gopher::Result<void> data(std::string_view bytes) override {
    if (text.size() + bytes.size() > 512 * 1024)
      return gopher::Error(gopher::ErrorKind::Limit, "robots.txt over 512 KiB");
    text += bytes;
    return {};
  }
  std::string text;
};

// What becomes of an item at its turn: fetched, kept as an earlier run
// left it, or held while its server is asked something first.
enum class Turn { fetch, keep, wait };

struct Job {
  Job(Task t, int tries) : task(std::move(t)), tried(tries) {}
  Task task;
  int tried;
  // Where the reply goes: one of these three, and the WARC.
  std::optional<FileCopy> file;
  std::optional<MenuCopy> menu;
  std::optional<Collect> small;
  std::optional<Warc::Reply> reply;
  bool ended = false;     // its reply is whole and recorded
  bool archived = false;  // in the WARC
  bool refused = false;   // an error reply
  gopher::Engine::FetchId id = 0;
  std::chrono::steady_clock::time_point launched;  // handed to the engine
};

}  // namespace mirror
