// A stop token as a descriptor that poll can watch beside a socket, so that
// a stop requested on any thread ends a wait at once.
#pragma once

#include <memory>      // std::shared_ptr
#include <optional>    // std::optional
#include <stop_token>  // std::stop_token, std::stop_callback

#include "gopher/result.h"

namespace gopher::detail {

class Cancel {
 public:
  // What a fetch gets for its token: nothing when the token can never be
  // stopped (no descriptor is made then), else a watch shared by the dial
  // and the connection it makes. Fails only when no descriptor can be had.
  static Result<std::shared_ptr<Cancel>> watch(std::stop_token token);

  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  ~Cancel();

  // Readable for poll from the moment a stop is requested, and for good.
  int fd() const noexcept { return fd_; }
  bool requested() const noexcept { return token_.stop_requested(); }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept;
  };

  Cancel(int fd, std::stop_token token);

  int fd_;
  std::stop_token token_;
  // After fd_, so that it goes first: its destructor waits for a callback
  // running on another thread, which writes to fd_.
  std::optional<std::stop_callback<Wake>> callback_;
};

}  // namespace gopher::detail
