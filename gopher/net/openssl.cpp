#include "gopher/net/openssl.h"

#include <dlfcn.h>  // dlopen, dlsym, dlerror

#include <atomic>  // std::atomic, whether the pointers are set
#include <mutex>   // std::mutex, one loader at a time

namespace gopher::detail {

#define GOPHER_OPENSSL_POINTER(name) decltype(&::name) name = nullptr;
GOPHER_OPENSSL_FUNCTIONS(GOPHER_OPENSSL_POINTER)
#undef GOPHER_OPENSSL_POINTER

namespace {

// The library of the major version whose headers this was built with.
constexpr const char* kLibSSL =
    "libssl.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION);

std::atomic<bool> loaded{false};
std::mutex loading;

// The loader's reason for its last failure.
const char* failure() noexcept {
  const char* why = ::dlerror();
  return why != nullptr ? why : "libssl: a function is missing";
}

}  // namespace

const char* loadOpenSSL() noexcept {
  if (loaded.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lock(loading);
  if (loaded.load(std::memory_order_relaxed)) return nullptr;
  // Kept for the process: the pointers outlive every fetch. A program that
  // links OpenSSL itself gets the same library again.
  void* ssl = ::dlopen(kLibSSL, RTLD_NOW | RTLD_LOCAL);
  if (ssl == nullptr) return failure();
#define GOPHER_OPENSSL_FIND(name)                                  \
  name = reinterpret_cast<decltype(&::name)>(::dlsym(ssl, #name)); \
  if (name == nullptr) return failure();
  GOPHER_OPENSSL_FUNCTIONS(GOPHER_OPENSSL_FIND)
#undef GOPHER_OPENSSL_FIND
  loaded.store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace gopher::detail
