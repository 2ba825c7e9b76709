#include "content.h"

namespace gateway {

Body bodyOf(gopher::ItemType type) {
  if (type == gopher::DIRECTORY || type == gopher::INDEXSEARCH)
    return Body::Menu;
  if (type == gopher::FILE || type == gopher::ERROR ||
      type == gopher::PHONEBOOK || type == gopher::BINHEX ||
      type == gopher::UUENCODED || type == gopher::INFO)
    return Body::Text;
  if (type == gopher::HTML) return Body::Html;
  return Body::Binary;
}

std::string_view sniffImage(std::string_view h) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return h.size() >= at + magic.size() && h.substr(at, magic.size()) == magic;
  };
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  return {};
}

std::string downloadName(std::string_view selector) {
  while (!selector.empty() && selector.back() == '/') selector.remove_suffix(1);
  const std::size_t slash = selector.rfind('/');
  if (slash != std::string_view::npos) selector.remove_prefix(slash + 1);
  const std::size_t tab = selector.find('\t');
  selector = selector.substr(0, tab);
  std::string name;
  for (char c : selector.substr(0, 100)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                       c == '_';
    name += plain ? c : '_';
  }
  if (name.empty() || name[0] == '.') return "download";
  return name;
}

bool safeHeaderValue(std::string_view value) {
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 ||
        static_cast<unsigned char>(c) > 0x7e)
      return false;
  return true;
}

Status statusOf(gopher::ErrorKind kind) {
  using gopher::ErrorKind;
  switch (kind) {
    case ErrorKind::Invalid:
      return {400, "Bad Request"};
    case ErrorKind::Denied:
      return {403, "Forbidden"};
    case ErrorKind::TimedOut:
      return {504, "Gateway Timeout"};
    case ErrorKind::Limit:
    case ErrorKind::OutOfMemory:
      return {503, "Service Unavailable"};
    default:
      return {502, "Bad Gateway"};
  }
}

}  // namespace gateway
