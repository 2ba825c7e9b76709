// The end of a run that memory or threads ran out for: the programs catch
// std::bad_alloc and the std::system_error of a thread that cannot start
// where they can still clean up, and say why in one log line.
#pragma once

#include <gopher/gopher.h>

#include <cstdio>        // std::snprintf
#include <cstring>       // std::strerror
#include <exception>     // std::exception_ptr, std::rethrow_exception
#include <new>           // std::bad_alloc
#include <system_error>  // std::system_error

namespace common {

// Logs why the run ends, for an exception a program must expect under
// memory pressure, without allocating: the heap may be spent. False, with
// nothing logged, for any other exception, which is a fault and should end
// the program as it would have.
inline bool logFailure(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    gopher::Log("out of memory");
    return true;
  } catch (const std::system_error& e) {
    // Thrown by std::thread when the system has no room for another.
    char line[160];
    std::snprintf(line, sizeof line, "cannot start a thread: %s",
                  std::strerror(e.code().value()));
    constexpr std::size_t kReason = sizeof "cannot start a thread: " - 1;
    if (line[kReason] >= 'A' && line[kReason] <= 'Z')
      line[kReason] = static_cast<char>(line[kReason] - 'A' + 'a');
    gopher::Log(line);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace common
