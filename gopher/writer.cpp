/*
 * Appends items to a caller's string as menu text or as one JSON object, remembering between calls
 * only the form and whether an item was added. In JSON the first item opens the object and Finish
 * closes it, so Finish comes once, after the last Add.
 */
#include <new>  // std::bad_alloc

#include "gopher/gopher.h"
#include "gopher/internal.h"

namespace gopher {

namespace {

template <typename Any>
Result<void> add(MenuWriter::Form form, bool& any, std::string& out,
                 const Any& item) try {
  if (form == MenuWriter::Form::Text) {
    detail::appendText(out, item);
  } else {
    out.append(any ? "," : "{\"items\":[");
    detail::appendJSON(out, item);
  }
  any = true;
  return {};
} catch (const std::bad_alloc&) {
  return Error(form == MenuWriter::Form::Text
                   ? "out of memory writing menu text"
                   : "out of memory writing a menu as JSON");
}

}  // namespace

Result<void> MenuWriter::Add(std::string& out, const Item& item) {
  return add(form_, any_, out, item);
}

Result<void> MenuWriter::Add(std::string& out, const ItemView& item) {
  // Skipping add leaves any_ unset, which does no harm: it matters only in JSON form. A view with
  // an empty Line is rendered from its fields instead.
  if (form_ == Form::Text && !item.Line.empty()) try {
      // The line as it came, the common case of a streamed menu.
      out.append(item.Line.data(), item.Line.size());
      out.append("\r\n", 2);
      return {};
    } catch (const std::bad_alloc&) {
      return Error("out of memory writing menu text");
    }
  return add(form_, any_, out, item);
}

Result<void> MenuWriter::Finish(std::string& out) try {
  // With no item the opening was never written, so the whole object is written here.
  if (form_ == Form::JSON) out.append(any_ ? "]}" : "{\"items\":null}");
  return {};
} catch (const std::bad_alloc&) {
  return Error("out of memory writing a menu as JSON");
}

}  // namespace gopher
