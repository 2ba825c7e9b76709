// A binary heap of pointers, least first, whose entries know their own
// place in it, so that one can move or leave from the middle: the engine's
// timers, and its servers ready to start a fetch.
#pragma once

#include <cstddef>  // std::size_t
#include <utility>  // std::swap
#include <vector>   // std::vector

namespace gopher::detail {

// Restores the heap around v[i]. `less` orders two entries, and
// `place(entry, i)` tells an entry where it now is.
template <typename T, typename Less, typename Place>
void siftHeap(std::vector<T*>& v, std::size_t i, Less less, Place place) {
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!less(v[i], v[parent])) break;
    std::swap(v[i], v[parent]);
    place(v[i], i);
    place(v[parent], parent);
    i = parent;
  }
  for (;;) {
    const std::size_t l = 2 * i + 1, r = l + 1;
    std::size_t least = i;
    if (l < v.size() && less(v[l], v[least])) least = l;
    if (r < v.size() && less(v[r], v[least])) least = r;
    if (least == i) break;
    std::swap(v[i], v[least]);
    place(v[i], i);
    place(v[least], least);
    i = least;
  }
}

// Takes v[i] out of the heap; the last entry fills its place.
template <typename T, typename Less, typename Place>
void leaveHeap(std::vector<T*>& v, std::size_t i, Less less, Place place) {
  if (i + 1 == v.size()) {
    v.pop_back();
    return;
  }
  v[i] = v.back();
  place(v[i], i);
  v.pop_back();
  siftHeap(v, i, less, place);
}

}  // namespace gopher::detail
