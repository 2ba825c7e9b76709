// SHA-1, as the manifest and the WARC records write it: "sha1:" and the
// digest in base 32 (RFC 4648), the form WARC readers check.
#pragma once

#include <memory>       // std::unique_ptr
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace mirror {

class Digest {
 public:
  Digest();
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  // False when the digest could not be set up (no memory).
  bool ok() const noexcept { return ctx_ != nullptr; }
  void add(std::string_view bytes);
  // "sha1:" and 32 letters and digits; the digest cannot be added to after.
  std::string finish();

  // The digest of `bytes`; throws std::bad_alloc when it cannot be had.
  static std::string of(std::string_view bytes);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace mirror
