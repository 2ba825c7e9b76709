/*
 * Computes SHA-1 through OpenSSL's EVP calls and spells it in base 32. A failed setup leaves the
 * context null; add() then does nothing, finish() returns an empty string, and of() turns that
 * into an exception.
 */
#include "digest.h"

#include <openssl/evp.h>  // EVP_Digest*

#include <new>  // std::bad_alloc

namespace mirror {

namespace {

std::string base32(const unsigned char* p, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Old high bits shift out harmlessly, since at most 12 bits are pending here.
    value = (value << 8) | p[i];
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(value >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Left-over bits are padded with zeros on the right: the single byte 0xFF gives 31, then 28, so
  // "74".
  if (bits > 0) out += kAlphabet[(value << (5 - bits)) & 31];
  return out;
}

}  // namespace

// Has no destructor, so whoever drops a Context must free md first.
struct Digest::Context {
  EVP_MD_CTX* md;
};

Digest::Digest() {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return;
  if (EVP_DigestInit_ex(md, EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return;
  }
  ctx_ = std::make_unique<Context>(Context{md});
}

Digest::~Digest() {
  if (ctx_) EVP_MD_CTX_free(ctx_->md);
}

Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&& o) noexcept {
  if (this != &o) {
    if (ctx_) EVP_MD_CTX_free(ctx_->md);
    ctx_ = std::move(o.ctx_);
  }
  return *this;
}

void Digest::add(std::string_view bytes) {
  if (ctx_) EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size());
}

std::string Digest::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_->md, md, &n) != 1) return "";
  return "sha1:" + base32(md, n);
}

std::string Digest::of(std::string_view bytes) {
  Digest d;
  d.add(bytes);
  std::string digest = d.finish();
  // Setting up the digest fails only for want of memory.
  if (digest.empty()) throw std::bad_alloc();
  return digest;
}

}  // namespace mirror
