// Whether a reply is the server's answer that it has no such item rather
// than the item: a Gopher error menu (type 3 lines only, with or without
// information lines), or a not-found page this mirror knows (gophernicus
// sends "Error: File or directory not found!" as plain text, with its
// footer, for a selector without a final "/"). Anything else is the item,
// a file whose bytes begin with "3" included: only whole menu lines count.
#pragma once

#include <cstddef>      // std::size_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

namespace mirror {

class ErrorReply {
 public:
  // Each line of the reply without its line end, up to its "." line.
  void line(std::string_view content);
  // The server's message when the lines so far are an error reply.
  std::optional<std::string> error() const;

 private:
  std::size_t lines_ = 0;
  bool other_ = false;  // a line that belongs to no error reply
  bool page_ = false;   // a known not-found page's first line
  std::size_t footer_ = 0;
  std::string message_;
};

// The same for a reply held whole.
std::optional<std::string> errorReply(std::string_view reply);

}  // namespace mirror
