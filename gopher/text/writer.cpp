#include <new>  // std::bad_alloc

#include "gopher/gopher.h"
#include "gopher/text/items.h"
#include "gopher/text/json_escape.h"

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
[[gnu::noinline]] Result<void> add(MenuWriter::Form form, bool& any,
                                   std::string& out, const Any& item) noexcept {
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

namespace {

[[gnu::cold, gnu::noinline]] Result<void> failed(
    MenuWriter::Form form) noexcept {
  return outOfMemory(form);
}

}  // namespace

// Both common paths, a JSON object and a line copied, are one call whose
// failure leaves the text as it was; the rest goes out of line.
Result<void> MenuWriter::Add(std::string& out, const ItemView& item) noexcept {
  if (form_ == Form::JSON) {
    // The comma or the menu's opening goes with the object, in one append.
    if (!detail::jsonKernel().appendMenuView(out, item, !any_))
      return failed(form_);
    any_ = true;
    return {};
  }
  if (detail::ViewAccess::cached(item)) {
    // The line as it came, the common case of a streamed menu. In the
    // reader's buffer, which may be read past every line, most are
    // followed by the CR LF that goes out after them.
    const std::string_view line = detail::ViewAccess::line(item);
    const char* p = line.data();
    const std::size_t n = line.size();
    if (p[n] == '\r' && p[n + 1] == '\n') {
      try {
        out.append(p, n + 2);
      } catch (const std::bad_alloc&) {
        return failed(form_);
      }
      return {};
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
