// Error kinds by name in test failures, where GoogleTest would print the
// byte.
#pragma once

#include <ostream>

#include "gopher/result.h"

namespace gopher {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in ErrorKind's own
// namespace.
inline void PrintTo(ErrorKind kind, std::ostream* os) {
  // Indexed by the enumerator's numeric value, so the names must keep the enum's order: value 3
  // prints as "Lookup (3)". A new kind needs its name at the matching place.
  static constexpr const char* kNames[] = {"?",
                                           "Invalid",
                                           "NotFound",
                                           "Lookup",
                                           "Refused",
                                           "HostUnreachable",
                                           "NetworkUnreachable",
                                           "TimedOut",
                                           "Canceled",
                                           "Denied",
                                           "TLS",
                                           "Proxy",
                                           "ProxyReply",
                                           "Protocol",
                                           "IO",
                                           "Limit",
                                           "OutOfMemory",
                                           "Other"};
  // Values of 18 and up lie past the table and print as "?"; the number beside it still tells them
  // apart.
  const auto i = static_cast<std::size_t>(kind);
  *os << (i < std::size(kNames) ? kNames[i] : "?") << " ("
      << static_cast<int>(kind) << ")";
}

}  // namespace gopher
