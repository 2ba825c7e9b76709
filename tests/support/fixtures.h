// Small helpers the tests share.
#pragma once

#include <cstddef>
#include <string>

#include "gopher/gopher.h"

namespace testing_support {

// A stream read to its end; a failed read shows as "<error: message>".
std::string readAll(gopher::Stream& body);

// How many descriptors this process has open.
std::size_t openDescriptors();

// A file descriptor read from its start to its end, then closed.
std::string drain(int fd);

}  // namespace testing_support
