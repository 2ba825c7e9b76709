// gopher: the error and result types that every fallible operation of the
// library returns. gopher.h includes this header; so do the library's
// internal layers, which need nothing else of the interface.
#pragma once

#include <cstdlib>   // std::abort, for a misused Result
#include <optional>  // std::optional, Result<void>'s storage
#include <string>    // std::string, the message
#include <utility>   // std::move
#include <variant>   // std::variant, Result's storage

namespace gopher {

// An error: one message, lower case, without a full stop, printed as it is.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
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
//   gopher::Result<void> done = conn.writeAll(request);
//   if (!done) return std::move(done).error();
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;  // success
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
