/*
 * Works out what the HTTP headers say about a reply. bodyOf sorts an item type into one of four
 * ways to send it. For files, fileType tries the first bytes, then the extension of the selector's
 * last segment, then falls back to application/octet-stream. contentDisposition builds on
 * downloadName, and both take the segment from lastSegment, so they agree on which part is the
 * name. The functions share no state, and the MIME types and reason phrases they return are views
 * of string literals, which stay valid for the whole run.
 */
#include "content.h"

#include <optional>  // std::optional

#include "../common/text.h"  // percentEncoded
#include "text.h"

namespace gateway {

// Types not listed here, images and sounds among them, fall through to Binary, where the bytes
// decide.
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
  // The size is tested first because substr throws when its start lies past the end; a head that
  // is too short just fails to match.
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return h.size() >= at + magic.size() && h.substr(at, magic.size()) == magic;
  };
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  // RIFF is a container that WAV uses too, so the form name at byte 8 decides. This test reads
  // furthest, to 8 + 4 = 12 bytes, which is kSniffBytes.
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  return {};
}

namespace {

// The selector's last segment, without what follows a TAB.
std::string_view lastSegment(std::string_view selector) {
  // With no TAB, find gives npos and the whole selector stays. "/pub/docs/\tcats" becomes
  // "/pub/docs/", then loses its last slash and yields "docs"; "/" yields an empty segment.
  selector = selector.substr(0, selector.find('\t'));
  while (!selector.empty() && selector.back() == '/') selector.remove_suffix(1);
  const std::size_t slash = selector.rfind('/');
  if (slash != std::string_view::npos) selector.remove_prefix(slash + 1);
  return selector;
}

// Folds only `a`, and only ASCII letters, whatever the locale; `lower` must be in lower case
// already or it can never match.
bool sameLower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

struct Known {
  std::string_view mime;
  bool inlined;
};

// Magic bytes; `video`: the item says video (';'), for containers of both.
std::optional<Known> byMagic(std::string_view h, bool video) {
  auto at = [&](std::size_t i, std::string_view m) {
    return h.size() >= i + m.size() && h.substr(i, m.size()) == m;
  };
  if (auto image = sniffImage(h); !image.empty()) return Known{image, true};
  if (at(0, "%PDF-")) return Known{"application/pdf", true};
  // An MP3 without an ID3 tag starts at a frame header. The mask 0xE6 keeps three sync bits and
  // the two layer bits, and 0xE2 means sync with Layer III: 0xFB & 0xE6 is 0xE2, while a JPEG's
  // 0xD8 gives 0xC0.
  if (at(0, "ID3") ||
      (h.size() >= 2 && static_cast<unsigned char>(h[0]) == 0xFF &&
       (static_cast<unsigned char>(h[1]) & 0xE6) == 0xE2))
    return Known{"audio/mpeg", true};
  // Ogg, WebM and MP4 hold sound or film behind the same magic, so only the item type can tell
  // them apart here.
  if (at(0, "OggS")) return Known{video ? "video/ogg" : "audio/ogg", true};
  if (at(0, "fLaC")) return Known{"audio/flac", true};
  if (at(0, "RIFF") && at(8, "WAVE")) return Known{"audio/wav", true};
  if (at(0, "\x1A\x45\xDF\xA3"))
    return Known{video ? "video/webm" : "audio/webm", true};
  if (at(4, "ftyp")) return Known{video ? "video/mp4" : "audio/mp4", true};
  if (at(0, "PK\x03\x04")) return Known{"application/zip", false};
  if (at(0, "\x1F\x8B")) return Known{"application/gzip", false};
  if (at(0, "BZh")) return Known{"application/x-bzip2", false};
  // The literal is split because 7 is a hex digit: written in one piece, the escape would run on
  // and take it in.
  if (at(0,
         "\xFD"
         "7zXZ"))
    return Known{"application/x-xz", false};
  if (at(0, "7z\xBC\xAF\x27\x1C"))
    return Known{"application/x-7z-compressed", false};
  return std::nullopt;
}

// Extensions must be in lower case, as sameLower folds only the selector's side.
constexpr struct {
  std::string_view extension;
  Known known;
} kExtensions[] = {
    {"pdf", {"application/pdf", true}},
    {"png", {"image/png", true}},
    {"gif", {"image/gif", true}},
    {"jpg", {"image/jpeg", true}},
    {"jpeg", {"image/jpeg", true}},
    {"webp", {"image/webp", true}},
    {"mp3", {"audio/mpeg", true}},
    {"ogg", {"audio/ogg", true}},
    {"oga", {"audio/ogg", true}},
    {"opus", {"audio/ogg", true}},
    {"flac", {"audio/flac", true}},
    {"wav", {"audio/wav", true}},
    {"m4a", {"audio/mp4", true}},
    {"ogv", {"video/ogg", true}},
    {"webm", {"video/webm", true}},
    {"mp4", {"video/mp4", true}},
    {"m4v", {"video/mp4", true}},
    // Saved, never shown: they would run script as a page.
    {"svg", {"image/svg+xml", false}},
    {"html", {"text/html", false}},
    {"htm", {"text/html", false}},
    {"zip", {"application/zip", false}},
    {"gz", {"application/gzip", false}},
    {"tgz", {"application/gzip", false}},
    {"bz2", {"application/x-bzip2", false}},
    {"xz", {"application/x-xz", false}},
    {"7z", {"application/x-7z-compressed", false}},
    {"tar", {"application/x-tar", false}},
    {"epub", {"application/epub+zip", false}},
};

}  // namespace

// The bytes win over the name: a GIF served as "photo.png" is shown as image/gif.
FileType fileType(gopher::ItemType type, std::string_view head,
                  std::string_view selector) {
  if (auto known = byMagic(head, type == gopher::ItemType{';'}))
    return {known->mime, known->inlined};
  const std::string_view name = lastSegment(selector);
  const std::size_t dot = name.rfind('.');
  // A dot in first place marks a hidden name, not an extension. Only the last dot counts, so
  // "a.tar.gz" is looked up as "gz".
  if (dot != std::string_view::npos && dot > 0) {
    const std::string_view extension = name.substr(dot + 1);
    for (const auto& e : kExtensions)
      if (sameLower(extension, e.extension)) {
        // A type that the bytes would show, were they that, but are not:
        // saved, under the name's type.
        const bool imageByName = e.known.mime.rfind("image/", 0) == 0 &&
                                 e.known.mime != "image/svg+xml";
        // So "photo.png" without image bytes goes out as image/png but saved, while a name ending
        // in pdf, mp3 or mp4 keeps the table's inlined flag.
        return {e.known.mime, e.known.inlined && !imageByName};
      }
  }
  return {"application/octet-stream", false};
}

std::string contentDisposition(bool inlined, std::string_view selector) {
  std::string value = inlined ? "inline" : "attachment";
  const std::string name = downloadName(selector);
  // The name can stand between quotes unescaped because downloadName lets no quote or backslash
  // through.
  value += "; filename=\"" + name + "\"";
  const std::string_view segment = lastSegment(selector);
  // The second name is added only when the plain one lost something: "my file.txt" gives
  // my_file.txt, then my%20file.txt. A segment with a leading dot gets none, so that "download"
  // stands.
  if (name != segment && !segment.empty() && segment[0] != '.') {
    std::string utf8;
    appendUtf8(utf8, segment.substr(0, 200));
    // Every byte but RFC 5987's attr-char escaped.
    value += "; filename*=UTF-8''";
    value += common::percentEncoded(utf8, "!#$&+-.^_`|~");
  }
  return value;
}

std::string downloadName(std::string_view selector) {
  selector = lastSegment(selector);
  std::string name;
  // Works byte by byte, so a letter of two bytes in UTF-8 becomes two underscores.
  for (char c : selector.substr(0, 100)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                       c == '_';
    name += plain ? c : '_';
  }
  if (name.empty() || name[0] == '.') return "download";
  return name;
}

// An empty value passes. CR, LF, TAB, DEL and bytes from 0x80 up fail, so other text must be
// encoded before it gets here.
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
    // Kinds without a case of their own, including any the library adds later, count as the
    // upstream's failure.
    default:
      return {502, "Bad Gateway"};
  }
}

}  // namespace gateway
