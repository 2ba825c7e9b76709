// Small helpers the tests share.
#pragma once

#include <cstddef>
#include <string>

#include "gopher/gopher.h"

// Set when AddressSanitizer instruments the build: its shadow memory makes
// address-space limits and peak-memory bounds meaningless.
#if defined(__SANITIZE_ADDRESS__)
#define GOPHER_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GOPHER_UNDER_ASAN 1
#endif
#endif

namespace testing_support {

// A stream read to its end; a failed read shows as "<error: message>".
std::string readAll(gopher::Stream& body);

// How many descriptors this process has open.
std::size_t openDescriptors();

// A file descriptor read from its start to its end, then closed.
std::string drain(int fd);

}  // namespace testing_support
