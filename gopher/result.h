// gopher: the error and result types that every fallible operation of the
// library returns. gopher.h includes this header; so do the library's
// internal layers, which need nothing else of the interface.
#pragma once

#include <cstdint>       // std::uint8_t, ErrorKind's storage
#include <cstdlib>       // std::abort, for a misused Result
#include <optional>      // std::optional, Result<void>'s storage
#include <string>        // std::string, the message
#include <system_error>  // std::error_code, std::errc, Error::code()
#include <type_traits>   // std::true_type, for is_error_code_enum
#include <utility>       // std::move
#include <variant>       // std::variant, Result's storage

namespace gopher {

// What went wrong, for a program to switch on; the message says the rest.
// "Worth retrying" means that the same fetch may well succeed later (after
// a back-off); the others fail the same way again until something changes.
enum class ErrorKind : std::uint8_t {
  // Refused before any I/O: a URI, selector, item or option that does not
  // read or cannot be sent ("selector holds CR or LF"). Not worth retrying.
  Invalid = 1,
  // The name does not exist: the name servers said so, or it has no
  // address. Not worth retrying.
  NotFound,
  // Name lookup failed for another reason: no name server answered, or one
  // failed ("server failure"). Worth retrying.
  Lookup,
  // The server's host refused the connection: nothing listens on the port.
  // Not worth retrying, unless the caller knows the server to be
  // restarting.
  Refused,
  // No route to the host, or to its network. Worth retrying.
  HostUnreachable,
  NetworkUnreachable,
  // A wait ran out: the connect time-out, the idle time-out, the deadline
  // of the whole fetch, or the resolver's own retries with no answer;
  // Error::timeout() says which. Worth retrying.
  TimedOut,
  // A stop was requested. Not retried: the caller asked for it.
  Canceled,
  // FetchOptions::ApproveAddress refused every address the fetch could
  // connect to. Not worth retrying.
  Denied,
  // The TLS handshake or the certificate's verification failed, or the
  // TLS layer failed on an established connection. Not worth retrying.
  TLS,
  // The SOCKS5 proxy itself failed: its connection (osError() says how),
  // its greeting or authentication, or a reply that does not read. Worth
  // retrying. A time-out, a stop, a refusal by ApproveAddress and a want of
  // descriptors or memory keep their own kinds on the way to a proxy too.
  Proxy,
  // The proxy answered the request with a failure; proxyReply() gives its
  // code (RFC 1928: 1 general failure, 2 not allowed by ruleset, 3 network
  // unreachable, 4 host unreachable, 5 connection refused, 6 TTL expired,
  // 7 command not supported, 8 address type not supported, or another).
  // Worth retrying for 1, 3, 4 and 6; 5 is the server refusing, as Refused.
  ProxyReply,
  // The server's reply breaks the protocol: a menu line too long, a reply
  // cut short or malformed. Not worth retrying.
  Protocol,
  // The established connection failed: reset, closed, a read or write
  // error. Worth retrying.
  IO,
  // The process or the system ran out of a resource other than memory:
  // descriptors ("too many open files"), local ports. Worth retrying once
  // other fetches have ended.
  Limit,
  // An allocation failed. Its message is built without allocating. Not
  // counted as worth retrying: memory seldom comes back by waiting.
  OutOfMemory,
  // Made by a program from a message alone (Error(std::string)); the
  // library's own errors always have one of the kinds above.
  Other,
};

// Which wait ran out, for ErrorKind::TimedOut (Error::timeout()), so that
// a program can tell a slow name server from a slow reply:
//
//   if (err.timeout() == gopher::Wait::Lookup) use_another_resolver();
enum class Wait : std::uint8_t {
  None = 0,  // not a time-out
  // The name lookup: the connect time-out ran out while it waited, or the
  // name servers never answered the resolver's tries (retries and time-out
  // as resolv.conf sets them).
  Lookup,
  // The TCP connect, to the server or to the proxy: the connect time-out.
  Connect,
  // The SOCKS5 or the TLS handshake: the connect time-out, or the idle
  // time-out for one of its reads or writes.
  Handshake,
  // The request's write or a read of the reply: the idle time-out.
  Idle,
  // The deadline of the whole fetch, whatever it was waiting for.
  Deadline,
};

// The "gopher" error category: error_code values are ErrorKinds. Codes
// compare equal to the std::errc that fits, so that
//   err.code() == std::errc::timed_out
// reads as it does with the standard library: connection_refused,
// timed_out, operation_canceled, not_enough_memory, host_unreachable,
// network_unreachable, invalid_argument, too_many_files_open (Limit),
// permission_denied (Denied). The other kinds equal no std::errc, so that
// a proxy's refusal, say, never passes for the server's.
const std::error_category& ErrorCategory() noexcept;

inline std::error_code make_error_code(ErrorKind kind) noexcept {
  return {static_cast<int>(kind), ErrorCategory()};
}

// An error: a kind, one message (lower case, without a full stop, printed
// as it is), the operating system's errno when it gave the cause, and a
// SOCKS5 proxy's reply code for ErrorKind::ProxyReply.
class Error {
 public:
  Error(ErrorKind kind, std::string message, int osError = 0) noexcept
      : message_(std::move(message)), kind_(kind), osError_(osError) {}
  // An error of a program's own, of kind Other.
  explicit Error(std::string message) noexcept
      : Error(ErrorKind::Other, std::move(message)) {}

  // A message that lives as long as the program, kept by reference: the
  // error is made without allocating, as out-of-memory errors must be.
  struct Static {
    const std::string* text;
  };
  Error(ErrorKind kind, Static message, int osError = 0) noexcept
      : static_(message.text), kind_(kind), osError_(osError) {}

  const std::string& message() const noexcept {
    return static_ != nullptr ? *static_ : message_;
  }
  ErrorKind kind() const noexcept { return kind_; }
  // The errno the operating system gave for the failure, or 0.
  int osError() const noexcept { return osError_; }
  // For ErrorKind::ProxyReply: the proxy's reply code; else 0.
  int proxyReply() const noexcept { return proxyReply_; }
  // Sets that code, for errors made with ErrorKind::ProxyReply.
  Error& withProxyReply(int code) noexcept {
    proxyReply_ = code;
    return *this;
  }
  // For ErrorKind::TimedOut: which wait ran out; else Wait::None.
  Wait timeout() const noexcept { return timeout_; }
  // Sets it, for errors made with ErrorKind::TimedOut.
  Error& withTimeout(Wait wait) noexcept {
    timeout_ = wait;
    return *this;
  }
  // The kind as an error_code of ErrorCategory(), to compare with
  // std::errc: err.code() == std::errc::connection_refused.
  std::error_code code() const noexcept { return make_error_code(kind_); }
  // Whether the same operation may succeed later: the kind's advice above.
  bool retryable() const noexcept;

 private:
  std::string message_;
  const std::string* static_ = nullptr;
  ErrorKind kind_;
  int osError_ = 0;
  int proxyReply_ = 0;
  Wait timeout_ = Wait::None;
};

// Either a value or an Error. Test it before taking the value:
//
//   gopher::Result<gopher::Item> r = gopher::ParseItem(line);
//   if (!r) log(r.error().message());
//   else use(*r);
//
// Taking the value of an error (or the error of a value) is a programming
// fault and aborts the process.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return *check(std::get_if<0>(&v_)); }
  const T& value() const& { return *check(std::get_if<0>(&v_)); }
  T&& value() && { return std::move(*check(std::get_if<0>(&v_))); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return *check(std::get_if<1>(&v_)); }
  Error&& error() && { return std::move(*check(std::get_if<1>(&v_))); }

 private:
  template <typename P>
  static P* check(P* p) {
    if (p == nullptr) std::abort();
    return p;
  }

  std::variant<T, Error> v_;
};

// The result of an operation that gives no value: success, or an Error.
// It cannot be ignored silently:
//
//   gopher::Result<void> added = writer.Add(out, item);
//   if (!added) return std::move(added).error();
template <>
class [[nodiscard]] Result<void> {
 public:
  // Success. Not `= default`: `return {};` would then zero the whole
  // error's room before setting it empty.
  Result() noexcept {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_; }
  explicit operator bool() const noexcept { return ok(); }

  const Error& error() const& {
    if (!error_) std::abort();
    return *error_;
  }
  Error&& error() && {
    if (!error_) std::abort();
    return std::move(*error_);
  }

 private:
  std::optional<Error> error_;
};

}  // namespace gopher

template <>
struct std::is_error_code_enum<gopher::ErrorKind> : std::true_type {};
