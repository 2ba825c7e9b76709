// What the fetches of one gopher::Context share: the resolver (one
// channel, its answers, the queries in flight) and the TLS client contexts
// with their sessions. Every part is thread-safe: the blocking calls of
// many threads share the process's own.
#pragma once

#include <memory>  // std::shared_ptr
#include <mutex>   // std::mutex

namespace gopher {
class Context;
}

namespace gopher::detail {

class Resolver;
struct TlsCache;  // defined where TLS is built

struct Shared {
  std::shared_ptr<Resolver> resolver;
  // Made by the first handshake, so that a context that never speaks TLS
  // never reads a trust store.
  std::mutex tlsMu;
  std::shared_ptr<TlsCache> tls;

  // A context of its own. Throws std::bad_alloc.
  static std::shared_ptr<Shared> make();
  // The process's own, made at the first fetch that needs it. Throws
  // std::bad_alloc (and tries again the next time).
  static const std::shared_ptr<Shared>& process();
};

// What the library sees of a public Context (defined with it, so that
// this layer needs no more of the interface).
struct ContextAccess {
  static const std::shared_ptr<Shared>& of(const Context& context) noexcept;
};

}  // namespace gopher::detail
