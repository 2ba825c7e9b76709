#include <array>        // std::array
#include <charconv>     // std::to_chars
#include <cstdint>      // std::uint64_t
#include <cstring>      // std::memcpy
#include <new>          // std::bad_alloc
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/detail/utf8.h"
#include "gopher/gopher.h"
#include "gopher/internal.h"

namespace gopher {

namespace {

// Bytes copied as they stand: printable ASCII and DEL, less the quotation
// mark, the backslash and the three characters escaped for HTML safety.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7F; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

constexpr char kHex[] = "0123456789abcdef";

// Whether all eight bytes at p are plain, tested at once (SWAR): most menu
// text is plain ASCII, and this passes over it a word at a time.
inline bool plainWord(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  constexpr std::uint64_t kOnes = 0x0101010101010101,
                          kHigh = 0x8080808080808080;
  // Nonzero when some byte of v is below n (n <= 128); no false negatives.
  auto below = [](std::uint64_t v, std::uint64_t n) {
    return (v - kOnes * n) & ~v & kHigh;
  };
  auto has = [&](unsigned char c) { return below(x ^ (kOnes * c), 1); };
  return ((x & kHigh) | below(x, 0x20) | has('"') | has('\\') | has('<') |
          has('>') | has('&')) == 0;
}

// Where the string walk puts its output: into a text, or only counted, so
// that sizing and writing follow one set of rules.
struct Appender {
  std::string& out;
  void put(char c) { out += c; }
  void put(const char* p, std::size_t n) { out.append(p, n); }
};
struct Counter {
  std::size_t n = 0;
  void put(char) { ++n; }
  void put(const char*, std::size_t k) { n += k; }
};

template <typename Sink>
void putEscape(Sink& sink, unsigned char c) {
  switch (c) {
    case '"':
      return sink.put("\\\"", 2);
    case '\\':
      return sink.put("\\\\", 2);
    case '\n':
      return sink.put("\\n", 2);
    case '\r':
      return sink.put("\\r", 2);
    case '\t':
      return sink.put("\\t", 2);
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      return sink.put(u, 6);
    }
  }
}

// Writes bytes as a JSON string: runs of plain bytes and well-formed UTF-8
// go out in one piece, everything else is escaped where it stands.
template <typename Sink>
void putString(Sink& sink, std::string_view s) {
  sink.put('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  auto flush = [&] {
    sink.put(reinterpret_cast<const char*>(run),
             static_cast<std::size_t>(p - run));
  };
  while (p < end) {
    if (end - p >= 8 && plainWord(p)) {
      p += 8;
      continue;
    }
    const unsigned char c = *p;
    if (kPlain[c]) {
      ++p;
      continue;
    }
    if (c < 0x80) {
      flush();
      putEscape(sink, c);
      run = ++p;
      continue;
    }
    const std::size_t len =
        detail::utf8Length(p, static_cast<std::size_t>(end - p));
    if (len == 0) {
      flush();
      sink.put("\\ufffd", 6);
      run = ++p;
    } else if (len == 3 && c == 0xE2 && p[1] == 0x80 &&
               (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript.
      flush();
      sink.put(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      run = p += 3;
    } else {
      p += len;
    }
  }
  flush();
  sink.put('"');
}

// The type byte is a Latin-1 code point: bytes from 0x80 become two bytes of
// UTF-8, which the string rule then copies unchanged.
template <typename Sink>
void putType(Sink& sink, ItemType type) {
  const auto b = static_cast<unsigned char>(type);
  if (b < 0x80) {
    const char c = static_cast<char>(b);
    putString(sink, std::string_view(&c, 1));
    return;
  }
  const char utf8[4] = {'"', static_cast<char>(0xC0 | (b >> 6)),
                        static_cast<char>(0x80 | (b & 0x3F)), '"'};
  sink.put(utf8, 4);
}

template <typename Sink>
void putPort(Sink& sink, std::int64_t port) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, port);
  (void)ec;  // 24 bytes hold every 64-bit value
  sink.put(buf, static_cast<std::size_t>(end - buf));
}

// One item object, for owned items and views alike.
template <typename Sink, typename Any>
void putItem(Sink& sink, const Any& item) {
  sink.put("{\"type\":", 8);
  putType(sink, item.Type);
  sink.put(",\"description\":", 15);
  putString(sink, item.Description);
  sink.put(",\"selector\":", 12);
  putString(sink, item.Selector);
  sink.put(",\"host\":", 8);
  putString(sink, item.Host);
  sink.put(",\"port\":", 8);
  putPort(sink, item.Port);
  sink.put(",\"extras\":[", 11);
  bool first = true;
  for (const auto& extra : item.Extras) {
    if (!first) sink.put(',');
    first = false;
    putString(sink, extra);
  }
  sink.put("]}", 2);
}

// The exact length of an item's text, so that a menu's text is built in
// one buffer of the right size, never regrown.
std::size_t itemSize(const Item& item) {
  Counter counter;
  putItem(counter, item);
  return counter.n;
}

Error outOfMemory(std::string_view doing) {
  std::string message = "out of memory ";
  message += doing;
  return Error(std::move(message));
}

}  // namespace

namespace detail {

void appendJSON(std::string& out, const Item& item) {
  Appender sink{out};
  putItem(sink, item);
}
void appendJSON(std::string& out, const ItemView& item) {
  Appender sink{out};
  putItem(sink, item);
}

}  // namespace detail

Result<std::string> MarshalJSON(const Item& item) try {
  std::string out;
  out.reserve(itemSize(item));
  detail::appendJSON(out, item);
  return out;
} catch (const std::bad_alloc&) {
  return outOfMemory("writing an item as JSON");
}

Result<std::string> ToJSON(const Directory& dir) try {
  std::size_t size = 2;
  for (const Item& item : dir.Items) size += itemSize(item) + 1;
  std::string out;
  out.reserve(dir.Items.empty() ? 14 : size + 10);
  MenuWriter writer(MenuWriter::Form::JSON);
  // Items are written in place: their text is already compact and escaped,
  // so it would come through a copy unchanged.
  for (const Item& item : dir.Items)
    if (auto added = writer.Add(out, item); !added)
      return std::move(added).error();
  if (auto done = writer.Finish(out); !done) return std::move(done).error();
  return out;
} catch (const std::bad_alloc&) {
  return outOfMemory("writing a menu as JSON");
}

}  // namespace gopher
