// A large menu of the lines real servers send, the same on every run.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// `lines` menu lines, each ending in CR LF, without a "." line.
std::string realisticMenu(std::size_t lines);

}  // namespace bench
