// What a reply is, for the HTTP headers: the type of a file from its item
// type and first bytes, a file name safe in Content-Disposition, and the
// status that stands for a library error.
#pragma once

#include <gopher/gopher.h>

#include <string>       // std::string
#include <string_view>  // std::string_view

namespace gateway {

enum class Body {
  Menu,    // DIRECTORY, INDEXSEARCH: an HTML page of the items
  Text,    // text types: text/plain; charset=utf-8, transcoded
  Html,    // HTML: sent as it is, sandboxed
  Binary,  // the rest: an image type by magic bytes, else a download
};
Body bodyOf(gopher::ItemType type);

// How many first bytes sniffImage needs to decide.
inline constexpr std::size_t kSniffBytes = 12;
// image/gif, image/png, image/jpeg or image/webp when the bytes begin as
// such a file does; empty otherwise.
std::string_view sniffImage(std::string_view head);

// What a file is, for the browser: its MIME type from its first bytes
// (kSniffBytes of them, or all when it is shorter), else from the
// selector's extension, else application/octet-stream; and whether it is
// shown in the browser (images, PDF, audio, video) or saved. Nothing that
// runs script is shown: HTML and SVG are always saved.
struct FileType {
  std::string_view mime;
  bool inlined = false;
};
FileType fileType(gopher::ItemType type, std::string_view head,
                  std::string_view selector);

// A file name for Content-Disposition: the selector's last segment, letters,
// digits and . - _ only (others become _), never empty nor beginning with a
// dot ("download" then).
std::string downloadName(std::string_view selector);
// The whole header value: "inline" or "attachment", the name above as
// filename, and, when the segment holds more than those bytes, its UTF-8
// (Latin-1 read as such) as RFC 6266's filename*, percent-encoded.
std::string contentDisposition(bool inlined, std::string_view selector);

// Whether a header value may go out as it is: printable ASCII and blanks
// only, so that nothing can end the header or add another.
bool safeHeaderValue(std::string_view value);

// The status and its words for a failed fetch: 400 for what cannot be
// asked, 403 for a target the policy refuses, 504 for a time-out, 503 for
// want of resources, 502 for the rest.
struct Status {
  int code;
  std::string_view reason;
};
Status statusOf(gopher::ErrorKind kind);

}  // namespace gateway
