#include "fetch.h"

#include <vector>  // std::vector, the read buffer

namespace mirror {

namespace {

// What one read takes at most: a copy goes through this much memory at a
// time, whatever its size.
constexpr std::size_t kPiece = 64 * 1024;

}  // namespace

gopher::Result<std::uint64_t> fetch(const gopher::Item& item,
                                    const gopher::FetchOptions& options,
                                    Sink& sink) {
  // A menu's request is the same bytes as a file's; read as a file, its
  // reply comes exactly as sent.
  gopher::Item asFile = item;
  asFile.Type = gopher::FILE;
  auto body = gopher::FetchFile(asFile, options);
  if (!body) return std::move(body).error();
  thread_local std::vector<char> buffer(kPiece);
  std::uint64_t total = 0;
  for (;;) {
    auto n = body->Read(buffer.data(), buffer.size());
    if (!n) return std::move(n).error();
    if (*n == 0) return total;
    total += *n;
    if (auto w = sink.data(std::string_view(buffer.data(), *n)); !w)
      return std::move(w).error();
  }
}

}  // namespace mirror
