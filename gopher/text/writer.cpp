#include <new>  // std::bad_alloc

#include "gopher/gopher.h"
#include "gopher/text/items.h"

namespace gopher {

namespace {

Error outOfMemory(MenuWriter::Form form) noexcept {
  return detail::outOfMemory(
      form == MenuWriter::Form::Text
          ? detail::messages::outOfMemoryWritingMenuText
          : detail::messages::outOfMemoryWritingAMenuAsJSON);
}

// A failed write leaves the text as it was: shorter, it needs no memory.
template <typename Any>
Result<void> add(MenuWriter::Form form, bool& any, std::string& out,
                 const Any& item) noexcept {
  const std::size_t size = out.size();
  try {
    if (form == MenuWriter::Form::Text) {
      detail::appendText(out, item);
    } else {
      out.append(any ? "," : "{\"items\":[");
      detail::appendJSON(out, item);
    }
    any = true;
    return {};
  } catch (const std::bad_alloc&) {
    out.resize(size);
    return outOfMemory(form);
  }
}

}  // namespace

Result<void> MenuWriter::Add(std::string& out, const Item& item) noexcept {
  return add(form_, any_, out, item);
}

Result<void> MenuWriter::Add(std::string& out, const ItemView& item) noexcept {
  if (form_ == Form::Text && detail::ViewAccess::cached(item)) {
    // The line as it came, the common case of a streamed menu.
    const std::string_view line = detail::ViewAccess::line(item);
    const std::size_t size = out.size();
    try {
      out.append(line.data(), line.size());
      out.append("\r\n", 2);
      return {};
    } catch (const std::bad_alloc&) {
      out.resize(size);
      return outOfMemory(form_);
    }
  }
  return add(form_, any_, out, item);
}

Result<void> MenuWriter::Finish(std::string& out) noexcept try {
  if (form_ == Form::JSON) out.append(any_ ? "]}" : "{\"items\":null}");
  return {};
} catch (const std::bad_alloc&) {
  return outOfMemory(form_);
}

}  // namespace gopher
