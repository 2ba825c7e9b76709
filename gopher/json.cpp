#include <array>        // std::array
#include <charconv>     // std::to_chars
#include <cstdint>      // std::int64_t
#include <cstring>      // std::memcpy
#include <new>          // std::bad_alloc
#include <string>       // std::string
#include <string_view>  // std::string_view

#if defined(__SSE2__)
#include <emmintrin.h>  // _mm_cmplt_epi8, _mm_movemask_epi8
#endif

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

#if defined(__SSE2__)
// Bit i is set when byte i of the 16 at q is not plain.
inline unsigned specialBytes(const unsigned char* q) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  // Compared as signed, bytes from 0x80 are below 0x20 too.
  const __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), is('"')),
      _mm_or_si128(_mm_or_si128(is('\\'), is('<')),
                   _mm_or_si128(is('>'), is('&'))));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// How many bytes from p on are plain, tested 16 at a time where the
// machine has SSE2: most menu text is plain ASCII.
inline std::size_t plainRun(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
#if defined(__SSE2__)
  for (; end - q >= 16; q += 16)
    if (const unsigned mask = specialBytes(q); mask != 0)
      return static_cast<std::size_t>(q - p + __builtin_ctz(mask));
  if (q < end && end - p >= 16) {
    // The last bytes in one more block, overlapping those already seen.
    const unsigned mask = specialBytes(end - 16) >> (16 - (end - q));
    if (mask == 0) return static_cast<std::size_t>(end - p);
    return static_cast<std::size_t>(q - p + __builtin_ctz(mask));
  }
#endif
  while (q < end && kPlain[*q]) ++q;
  return static_cast<std::size_t>(q - p);
}

// Where the string walk puts its output: into a text, or only counted, so
// that sizing and writing follow one set of rules.
//
// Pieces are gathered in a small buffer and go into the text in a few
// appends: an item is dozens of small pieces. finish() before it goes.
class Appender {
 public:
  explicit Appender(std::string& out) : out_(out) {}
  void put(char c) {
    if (n_ == sizeof buf_) finish();
    buf_[n_++] = c;
  }
  void put(const char* p, std::size_t k) {
    if (k > sizeof buf_ - n_) {
      finish();
      if (k > sizeof buf_) return (void)out_.append(p, k);
    }
    if (k == 0) return;  // an empty view may have no data at all
    std::memcpy(buf_ + n_, p, k);
    n_ += k;
  }
  void finish() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  std::string& out_;
  std::size_t n_ = 0;
  char buf_[1024];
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
  for (;;) {
    p += plainRun(p, end);
    if (p == end) break;
    const unsigned char c = *p;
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
  if (port >= 0 && port < 100000) {
    // Ports as servers write them: up to five digits.
    char digits[5];
    int n = 5;
    auto v = static_cast<unsigned>(port);
    do digits[--n] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    return sink.put(digits + n, static_cast<std::size_t>(5 - n));
  }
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

}  // namespace

namespace detail {

std::size_t jsonSize(const Item& item) { return itemSize(item); }

void appendJSON(std::string& out, const Item& item) {
  Appender sink(out);
  putItem(sink, item);
  sink.finish();
}
void appendJSON(std::string& out, const ItemView& item) {
  Appender sink(out);
  putItem(sink, item);
  sink.finish();
}

}  // namespace detail

Result<std::string> MarshalJSON(const Item& item) try {
  std::string out;
  out.reserve(itemSize(item));
  detail::appendJSON(out, item);
  return out;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryWritingAnItemAsJSON);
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
  return detail::outOfMemory(detail::messages::outOfMemoryWritingAMenuAsJSON);
}

}  // namespace gopher
