// gopher: the byte source that menus are read from. gopher.h includes this
// header; the library's connections implement it.
#pragma once

#include <cstddef>  // std::size_t

#include "gopher/result.h"  // Result

namespace gopher {

// A byte stream to read from: a connection (Stream), a file, a buffer.
// MenuReader reads a menu from any of them.
class Source {
 public:
  virtual ~Source() = default;

  // Reads up to n bytes into buf, blocking until at least one is there; 0
  // means the end of the stream. A failure is an Error.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

}  // namespace gopher
