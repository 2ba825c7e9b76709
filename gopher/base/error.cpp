/*
 * Gives ErrorKind values a place in the standard error system: a fixed text for each kind and,
 * where std::errc has a near counterpart, a portable condition to compare with. One shared
 * category object serves the whole program. Error::retryable works apart from it, from the kind an
 * error holds and, for ProxyReply, the reply number stored beside it.
 */
#include <string>        // std::string
#include <system_error>  // std::error_category, std::errc

#include "gopher/result.h"

namespace gopher {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "gopher"; }

  std::string message(int value) const override {
    switch (static_cast<ErrorKind>(value)) {
      case ErrorKind::Invalid:
        return "invalid input";
      case ErrorKind::NotFound:
        return "no such host";
      case ErrorKind::Lookup:
        return "name lookup failed";
      case ErrorKind::Refused:
        return "connection refused";
      case ErrorKind::HostUnreachable:
        return "host unreachable";
      case ErrorKind::NetworkUnreachable:
        return "network unreachable";
      case ErrorKind::TimedOut:
        return "timed out";
      case ErrorKind::Canceled:
        return "operation canceled";
      case ErrorKind::Denied:
        return "address denied";
      case ErrorKind::TLS:
        return "tls failure";
      case ErrorKind::Proxy:
        return "proxy failure";
      case ErrorKind::ProxyReply:
        return "proxy refused the request";
      case ErrorKind::Protocol:
        return "protocol error";
      case ErrorKind::IO:
        return "connection failed";
      case ErrorKind::Limit:
        return "resource limit";
      case ErrorKind::OutOfMemory:
        return "out of memory";
      case ErrorKind::Other:
        return "error";
    }
    // Reached by an int that matches no enumerator, since an error_code can hold any value. The
    // switch has no default, so a compiler can warn when a new kind lacks its text.
    return "unknown error";
  }

  std::error_condition default_error_condition(
      int value) const noexcept override {
    switch (static_cast<ErrorKind>(value)) {
      case ErrorKind::Invalid:
        return std::errc::invalid_argument;
      case ErrorKind::Refused:
        return std::errc::connection_refused;
      case ErrorKind::HostUnreachable:
        return std::errc::host_unreachable;
      case ErrorKind::NetworkUnreachable:
        return std::errc::network_unreachable;
      case ErrorKind::TimedOut:
        return std::errc::timed_out;
      case ErrorKind::Canceled:
        return std::errc::operation_canceled;
      case ErrorKind::Denied:
        return std::errc::permission_denied;
      case ErrorKind::Limit:
        return std::errc::too_many_files_open;
      case ErrorKind::OutOfMemory:
        return std::errc::not_enough_memory;
      default:
        // The other kinds, NotFound and TLS among them, stay in this category and so equal no
        // std::errc value.
        return {value, *this};
    }
  }
};

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  // Categories compare by address, so there must be one object; a local static is built once, even
  // with several threads calling.
  static const Category category;
  return category;
}

bool Error::retryable() const noexcept {
  switch (kind_) {
    case ErrorKind::Lookup:
    case ErrorKind::HostUnreachable:
    case ErrorKind::NetworkUnreachable:
    case ErrorKind::TimedOut:
    case ErrorKind::Proxy:
    case ErrorKind::IO:
    case ErrorKind::Limit:
      return true;
    case ErrorKind::ProxyReply:
      // Reply 3 gives true and reply 5 false: a proxy's refusal is judged by its number, not by
      // its kind alone.
      return proxyReply_ == 1 || proxyReply_ == 3 || proxyReply_ == 4 ||
             proxyReply_ == 6;
    default:
      return false;
  }
}

}  // namespace gopher
