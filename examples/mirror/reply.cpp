#include "reply.h"

namespace mirror {

namespace {

// An error reply is short; a longer one is content.
constexpr std::size_t kMostLines = 64;

// gophernicus's page for a selector it cannot serve, and the two lines of
// the footer it adds unless run with -nf.
bool knownPage(std::string_view line) {
  for (std::string_view start :
       {"Error: File or directory not found!", "Error: Access denied!"})
    if (line.substr(0, start.size()) == start) return true;
  return false;
}

bool footerLine(std::string_view line, std::size_t at) {
  if (at == 0)
    return line.size() >= 10 &&
           line.find_first_not_of('_') == std::string_view::npos;
  return line.find("Gophered by Gophernicus/") != std::string_view::npos;
}

}  // namespace

void ErrorReply::line(std::string_view content) {
  if (other_ || content.empty()) return;
  if (++lines_ > kMostLines) {
    other_ = true;
    return;
  }
  const std::size_t tab = content.find('\t');
  if (tab == std::string_view::npos) {
    if (lines_ == 1 && knownPage(content)) {
      page_ = true;
      message_ = std::string(content);
    } else if (page_ && footer_ < 2 && footerLine(content, footer_)) {
      ++footer_;
    } else {
      other_ = true;
    }
    return;
  }
  if (page_ || footer_ > 0) {
    other_ = true;
  } else if (content[0] == '3') {
    if (message_.empty()) message_ = std::string(content.substr(1, tab - 1));
    if (message_.empty()) message_ = "(no message)";
  } else if (content[0] != 'i') {
    other_ = true;
  }
}

std::optional<std::string> ErrorReply::error() const {
  if (other_ || message_.empty()) return std::nullopt;
  return message_;
}

std::optional<std::string> errorReply(std::string_view reply) {
  // Most files are ruled out by their first byte.
  if (reply.empty() || (reply[0] != '3' && reply[0] != 'i' && reply[0] != 'E'))
    return std::nullopt;
  ErrorReply check;
  while (!reply.empty()) {
    const std::size_t lf = reply.find('\n');
    std::string_view content = reply.substr(0, lf);
    reply.remove_prefix(lf == std::string_view::npos ? reply.size() : lf + 1);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (content == ".") break;
    check.line(content);
  }
  return check.error();
}

}  // namespace mirror
