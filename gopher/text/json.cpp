/*
 * Writes one item or a whole menu as JSON, reserving the computed size before appending and
 * turning a failed allocation into an error result.
 */
#include <new>          // std::bad_alloc
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/gopher.h"
#include "gopher/text/items.h"
#include "gopher/text/json_escape.h"

namespace gopher {

namespace detail {

std::size_t jsonSize(const Item& item) { return jsonKernel().size(item); }

void appendJSON(std::string& out, const Item& item) {
  jsonKernel().appendItem(out, item);
}
void appendJSON(std::string& out, const ItemView& item) {
  jsonKernel().appendView(out, item);
}

}  // namespace detail

Result<std::string> MarshalJSON(const Item& item) try {
  std::string out;
  out.reserve(detail::jsonSize(item));
  detail::appendJSON(out, item);
  return out;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryWritingAnItemAsJSON);
}

Result<std::string> ToJSON(const Directory& dir) try {
  // Two bytes for the closing brackets; each item adds one for a comma, and the reserve below adds
  // ten for the opening {"items":[. Items of 50 and 60 bytes give 2 + 51 + 61 = 114, so 124 are
  // reserved.
  std::size_t size = 2;
  for (const Item& item : dir.Items) size += detail::jsonSize(item) + 1;
  std::string out;
  out.reserve(dir.Items.empty() ? 14 : size + 10);
  MenuWriter writer(MenuWriter::Form::JSON);
  // Items are written in place: their text is already compact and escaped,
  // so it would come through a copy unchanged.
  for (const Item& item : dir.Items)
    if (auto added = writer.Add(out, item); !added)
      return std::move(added).error();
  // Runs after the last item; on failure the partial text is dropped and only the error returned.
  if (auto done = writer.Finish(out); !done) return std::move(done).error();
  return out;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryWritingAMenuAsJSON);
}

}  // namespace gopher
