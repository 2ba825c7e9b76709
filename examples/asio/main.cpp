// gopher-asio: fetches every URI at once on one thread, each in a coroutine
// of standalone Asio that co_awaits its fetch from the engine, and prints
// the replies in the order given, a menu as menu text, a file as its bytes:
//
//   gopher-asio URI...
//
// Exit status 0 when every fetch succeeded, 1 after an error (each said on
// standard error as "URI: message", nothing on standard output), 2 for a
// bad command line.
#include <gopher/asio.h>
#include <gopher/gopher.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "../common/write.h"

namespace {

struct Reply {
  std::string uri, bytes, error;
};

asio::awaitable<void> fetch(gopher::AsioEngine& engine, Reply& reply) {
  gopher::MenuWriter writer(gopher::MenuWriter::Form::Text);
  std::optional<gopher::Error> failed;
  gopher::AsioEngine::Parts parts{
      .OnItem =
          [&](const gopher::ItemView& item) {
            if (auto added = writer.Add(reply.bytes, item); !added && !failed)
              failed = added.error();
          },
      .OnData = [&](std::string_view bytes) { reply.bytes.append(bytes); }};
  // Named, not temporaries of the co_await expression: g++ 12 mishandles
  // those.
  gopher::FetchOptions options;
  auto [ec, report] =
      co_await engine.Fetch(reply.uri, std::move(options), std::move(parts),
                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec)
    reply.error = report.Failure->message();
  else if (failed)
    reply.error = failed->message();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URI...\n", argv[0]);
    return 2;
  }
  asio::io_context io(1);
  auto engine = gopher::AsioEngine::Create(io);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().message().c_str());
    return 1;
  }
  std::vector<Reply> replies(static_cast<std::size_t>(argc - 1));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    replies[i].uri = argv[i + 1];
    asio::co_spawn(io, fetch(*engine, replies[i]), asio::detached);
  }
  io.run();  // returns once every fetch has ended

  bool ok = true;
  for (const Reply& r : replies)
    if (!r.error.empty()) {
      std::fprintf(stderr, "%s: %s\n", r.uri.c_str(), r.error.c_str());
      ok = false;
    }
  if (!ok) return 1;
  for (const Reply& r : replies)
    if (common::writeAll(STDOUT_FILENO, r.bytes) != 0) return 1;
  return 0;
}
