#include "gopher/text/json_escape.h"

#include <array>        // std::array
#include <charconv>     // std::to_chars
#include <cstdint>      // std::int64_t
#include <cstring>      // std::memcpy
#include <iterator>     // std::size
#include <new>          // std::bad_alloc
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <type_traits>  // std::is_same_v, std::remove_reference_t
#include <utility>      // std::pair

#include "gopher/text/items.h"
#include "gopher/text/lines.h"
#include "gopher/text/utf8.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>  // SSE2 and, in functions built for it, AVX2
#define GOPHER_X86 1
#endif

namespace gopher::detail {

namespace {

// A byte becomes at most six; blocks are stored whole past the bytes kept.
constexpr std::size_t kEscapeSlack = 96;
constexpr std::size_t escapeRoom(std::size_t n) { return 6 * n + kEscapeSlack; }

using Byte = unsigned char;

// Bytes copied as they stand: printable ASCII and DEL, less the quotation
// mark, the backslash and the three characters escaped for HTML safety.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7F; ++c) plain[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();

constexpr char kHex[] = "0123456789abcdef";

inline char* put(char* d, const char* s, std::size_t n) {
  std::memcpy(d, s, n);
  return d + n;
}

// An ASCII byte that is not plain.
[[gnu::always_inline]] inline char* putEscape(char* d, Byte c) {
  switch (c) {
    case '"':
      return put(d, "\\\"", 2);
    case '\\':
      return put(d, "\\\\", 2);
    case '\n':
      return put(d, "\\n", 2);
    case '\r':
      return put(d, "\\r", 2);
    case '\t':
      return put(d, "\\t", 2);
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      return put(d, u, 6);
    }
  }
}

// What a TAB becomes: escaped, as in any one field; or, in the scan of a
// line's first fields together (Breaks), the end of one
// string and the start of the next.
struct NoBreaks {
  static constexpr bool active = false;
  char* operator()(char* d) { return d; }
};

// The TABs of a line between its description, selector and host. Each
// name is stored as a block of 16 bytes, past which the writer has room.
struct Breaks {
  static constexpr bool active = true;
  bool host = false;
  [[gnu::always_inline]] char* operator()(char* d) {
    static constexpr char kSelector[16] = "\",\"selector\":\"";
    static constexpr char kHost[16] = "\",\"host\":\"";
    if (!host) {
      host = true;
      std::memcpy(d, kSelector, 16);
      return d + sizeof "\",\"selector\":\"" - 1;
    }
    std::memcpy(d, kHost, 16);
    return d + sizeof "\",\"host\":\"" - 1;
  }
};

// One character at p, whatever it is: the rule that every scan falls back
// to, and the whole of the portable one. Inlined, so that the scans' loops
// make no call that would cost them their constants.
template <typename Tab = NoBreaks>
[[gnu::always_inline]] inline const Byte* one(char*& d, const Byte* p,
                                              const Byte* end, Tab& tab) {
  const Byte c = *p;
  if (kPlain[c]) {
    *d++ = static_cast<char>(c);
    return p + 1;
  }
  if (c < 0x80) {
    if constexpr (std::remove_reference_t<Tab>::active) {
      if (c == '\t') {
        d = tab(d);
        return p + 1;
      }
    }
    d = putEscape(d, c);
    return p + 1;
  }
  const std::size_t len = utf8Length(p, static_cast<std::size_t>(end - p));
  if (len == 0) {
    d = put(d, "\\ufffd", 6);
    return p + 1;
  }
  if (len == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
    // U+2028 and U+2029 end lines in JavaScript.
    d = put(d, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
    return p + 3;
  }
  for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<char>(p[i]);
  d += len;
  return p + len;
}

// Copies n < Max bytes without a call: two overlapping moves of the
// largest size that fits.
template <std::size_t Max>
[[gnu::always_inline]] inline void smallCopy(void* to, const void* from,
                                             std::size_t n) {
  static_assert(Max == 16 || Max == 32);
  auto* d = static_cast<char*>(to);
  const auto* s = static_cast<const char*>(from);
  if (Max == 32 && n >= 16) {
    char a[16], b[16];
    std::memcpy(a, s, 16);
    std::memcpy(b, s + n - 16, 16);
    std::memcpy(d, a, 16);
    std::memcpy(d + n - 16, b, 16);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 0) {
    const char a = s[0], b = s[n / 2], c = s[n - 1];
    d[0] = a;
    d[n / 2] = b;
    d[n - 1] = c;
  }
}

// What goes before an item's object: nothing, or in a menu its opening
// or a comma.
enum class Lead { none, first, next };

namespace portable {

constexpr std::size_t kBlock = 0;

// No scan of a view's line at once here: each field goes by blocks().
constexpr bool kWholeLine = false;
constexpr std::size_t kLineObjectRoom = 1;
[[maybe_unused]] inline char* lineObject(char*, const ItemView&, Lead) {
  return nullptr;
}

template <typename Tab = NoBreaks>
[[gnu::always_inline]] inline const Byte* blocks(char*& dst, const Byte* p,
                                                 const Byte* s, const Byte* end,
                                                 const Byte*, Tab&& tab = {}) {
  char* d = dst;
  while (p < s) {
    while (p < s && kPlain[*p]) *d++ = static_cast<char>(*p++);
    if (p < s) p = one(d, p, end, tab);
  }
  dst = d;
  return p;
}

#include "gopher/text/json_item.inc"

}  // namespace portable

#if defined(GOPHER_X86)

// Bit i is set when byte i of v is not plain; bytes from 0x80 included,
// as compared signed they are below 0x20 too.
[[gnu::always_inline]] inline unsigned specialSSE2(__m128i v) {
  auto eq = [&](__m128i a, int c) {
    return _mm_cmpeq_epi8(a, _mm_set1_epi8(static_cast<char>(c)));
  };
  // '"' and '&' differ in one bit, and so do '<' and '>'.
  const __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                   eq(_mm_or_si128(v, _mm_set1_epi8(4)), '&')),
      _mm_or_si128(eq(_mm_or_si128(v, _mm_set1_epi8(2)), '>'), eq(v, '\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}

// Blocks of 16 from p while p is before the stop and a whole block can be
// read (up to `readable`): plain runs are copied a block at a time, as
// they are found; any other byte goes by the rule of one().
template <typename Tab>
[[gnu::always_inline]] inline const Byte* blocksSSE2(char*& dst, const Byte* p,
                                                     const Byte* s,
                                                     const Byte* end,
                                                     const Byte* readable,
                                                     Tab& tab) {
  char* d = dst;
  while (p < s && readable - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    unsigned mask = specialSSE2(v);
    if (end - p < 16) mask |= ~((1u << (end - p)) - 1);
    if ((mask & 0xFFFF) == 0) {
      p += 16;
      d += 16;
      continue;
    }
    const auto k = static_cast<unsigned>(__builtin_ctz(mask));
    p += k;
    d += k;
    if (p < end) p = one(d, p, end, tab);
  }
  dst = d;
  return p;
}

namespace sse2 {

constexpr std::size_t kBlock = 16;

// No scan of a view's line at once here: each field goes by blocks().
constexpr bool kWholeLine = false;
constexpr std::size_t kLineObjectRoom = 1;
[[maybe_unused]] inline char* lineObject(char*, const ItemView&, Lead) {
  return nullptr;
}

template <typename Tab = NoBreaks>
[[gnu::always_inline]] inline const Byte* blocks(char*& dst, const Byte* p,
                                                 const Byte* s, const Byte* end,
                                                 const Byte* readable,
                                                 Tab&& tab = {}) {
  return blocksSSE2(dst, p, s, end, readable, tab);
}

#include "gopher/text/json_item.inc"

}  // namespace sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi")
#endif

namespace avx2 {

// The flags of the UTF-8 check of Keiser and Lemire (below).
namespace flag {
constexpr Byte tooShort = 1 << 0, tooLong = 1 << 1, overlong3 = 1 << 2,
               tooLarge = 1 << 3, surrogate = 1 << 4, overlong2 = 1 << 5,
               tooLarge1000 = 1 << 6, overlong4 = 1 << 6, twoConts = 1 << 7;
constexpr Byte carry = tooShort | tooLong | twoConts;
}  // namespace flag

// By the high nibble of a sequence's first byte, its low nibble, and the
// high nibble of the byte after it: the errors each may mean.
constexpr std::array<Byte, 16> kFirstHigh = {
    flag::tooLong,
    flag::tooLong,
    flag::tooLong,
    flag::tooLong,
    flag::tooLong,
    flag::tooLong,
    flag::tooLong,
    flag::tooLong,
    flag::twoConts,
    flag::twoConts,
    flag::twoConts,
    flag::twoConts,
    flag::tooShort | flag::overlong2,
    flag::tooShort,
    flag::tooShort | flag::overlong3 | flag::surrogate,
    flag::tooShort | flag::tooLarge | flag::tooLarge1000 | flag::overlong4};
constexpr std::array<Byte, 16> kFirstLow = {
    flag::carry | flag::overlong3 | flag::overlong2 | flag::overlong4,
    flag::carry | flag::overlong2,
    flag::carry,
    flag::carry,
    flag::carry | flag::tooLarge,
    flag::carry | flag::tooLarge | flag::tooLarge1000,
    flag::carry | flag::tooLarge | flag::tooLarge1000,
    flag::carry | flag::tooLarge | flag::tooLarge1000,
    flag::carry | flag::tooLarge | flag::tooLarge1000,
    flag::carry | flag::tooLarge | flag::tooLarge1000,
    flag::carry | flag::tooLarge | flag::tooLarge1000,
    flag::carry | flag::tooLarge | flag::tooLarge1000,
    flag::carry | flag::tooLarge | flag::tooLarge1000,
    flag::carry | flag::tooLarge | flag::tooLarge1000 | flag::surrogate,
    flag::carry | flag::tooLarge | flag::tooLarge1000,
    flag::carry | flag::tooLarge | flag::tooLarge1000};
constexpr std::array<Byte, 16> kSecondHigh = {
    flag::tooShort,
    flag::tooShort,
    flag::tooShort,
    flag::tooShort,
    flag::tooShort,
    flag::tooShort,
    flag::tooShort,
    flag::tooShort,
    flag::tooLong | flag::overlong2 | flag::twoConts | flag::overlong3 |
        flag::tooLarge1000 | flag::overlong4,
    flag::tooLong | flag::overlong2 | flag::twoConts | flag::overlong3 |
        flag::tooLarge,
    flag::tooLong | flag::overlong2 | flag::twoConts | flag::surrogate |
        flag::tooLarge,
    flag::tooLong | flag::overlong2 | flag::twoConts | flag::surrogate |
        flag::tooLarge,
    flag::tooShort,
    flag::tooShort,
    flag::tooShort,
    flag::tooShort};

// The scans' vectors: a byte in every lane, or a table in both halves.
enum Splat : std::size_t {
  s1F,
  s04,
  s26,  // '&'
  s02,
  s3E,  // '>'
  s5C,  // '\\'
  s0F,
  s60,  // 0xE0 - 0x80
  s70,  // 0xF0 - 0x80
  s01,
  sA9,
  sE2,
  s80,
  sFirstHigh,
  sFirstLow,
  sSecondHigh,
  sUnfinished,  // the most each byte may be and start no sequence the
                // block cannot hold
  kSplats
};

alignas(32) constexpr std::array<std::array<Byte, 32>, kSplats> kSplatTable =
    [] {
      std::array<std::array<Byte, 32>, kSplats> t{};
      const std::pair<Splat, Byte> bytes[] = {
          {s1F, 0x1F}, {s04, 0x04}, {s26, '&'},  {s02, 0x02}, {s3E, '>'},
          {s5C, '\\'}, {s0F, 0x0F}, {s60, 0x60}, {s70, 0x70}, {s01, 0x01},
          {sA9, 0xA9}, {sE2, 0xE2}, {s80, 0x80}};
      for (const auto& [s, b] : bytes)
        for (Byte& x : t[s]) x = b;
      for (std::size_t i = 0; i < 32; ++i) {
        t[sFirstHigh][i] = kFirstHigh[i % 16];
        t[sFirstLow][i] = kFirstLow[i % 16];
        t[sSecondHigh][i] = kSecondHigh[i % 16];
        t[sUnfinished][i] = i < 29    ? 0xFF
                            : i == 29 ? 0xF0 - 1
                            : i == 30 ? 0xE0 - 1
                                      : 0xC0 - 1;
      }
      return t;
    }();

// The vectors read from memory, as operands of the instructions that use
// them: a vector the compiler can see is built afresh in a register at
// each call, three instructions apiece, and the writer runs once a line.
class Splats {
 public:
  [[gnu::always_inline]] Splats() : p_(kSplatTable.data()) {
    // Hidden from the optimizer, so that each use stays a load.
    __asm__("" : "+r"(p_));
  }
  [[gnu::always_inline]] __m256i operator[](Splat s) const {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p_ + s));
  }

 private:
  const std::array<Byte, 32>* p_;
};

// The bytes of v shifted by N toward the end, with zeros (ASCII) before the
// block: the one, two and three bytes before each.
template <int N>
[[gnu::always_inline]] inline __m256i before(__m256i v) {
  const __m256i low = _mm256_permute2x128_si256(v, v, 0x08);
  return _mm256_alignr_epi8(v, low, 16 - N);
}

[[gnu::always_inline]] inline __m256i highNibble(__m256i v, const Splats& k) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), k[s0F]);
}

// The UTF-8 check of Keiser and Lemire, over a block that starts at a
// character boundary: non-zero where a sequence in it is ill-formed by
// RFC 3629 (overlong, a surrogate, past U+10FFFF, a continuation byte too
// many or too few). A sequence cut off by the block's end is not seen.
[[gnu::always_inline]] inline __m256i utf8Errors(__m256i v, __m256i prev1,
                                                 __m256i prev2, __m256i prev3,
                                                 const Splats& k) {
  const __m256i special = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_shuffle_epi8(k[sFirstHigh], highNibble(prev1, k)),
          _mm256_shuffle_epi8(k[sFirstLow], _mm256_and_si256(prev1, k[s0F]))),
      _mm256_shuffle_epi8(k[sSecondHigh], highNibble(v, k)));
  // The third and fourth bytes of a sequence must be continuations.
  const __m256i third = _mm256_subs_epu8(prev2, k[s60]);
  const __m256i fourth = _mm256_subs_epu8(prev3, k[s70]);
  const __m256i must = _mm256_and_si256(_mm256_or_si256(third, fourth), k[s80]);
  return _mm256_xor_si256(must, special);
}

// Over a block that starts at a character boundary, with zeros before it.
[[gnu::always_inline]] inline __m256i utf8Errors(__m256i v, const Splats& k) {
  return utf8Errors(v, before<1>(v), before<2>(v), before<3>(v), k);
}

// Bit i set where byte i of v is ASCII and not plain.
[[gnu::always_inline]] inline unsigned asciiSpecialAVX2(__m256i v,
                                                        const Splats& k) {
  const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, k[s1F]), v);
  // '"' and '&' differ in one bit, and so do '<' and '>'.
  const __m256i special = _mm256_or_si256(
      _mm256_or_si256(control,
                      _mm256_cmpeq_epi8(_mm256_or_si256(v, k[s04]), k[s26])),
      _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v, k[s02]), k[s3E]),
                      _mm256_cmpeq_epi8(v, k[s5C])));
  return static_cast<unsigned>(_mm256_movemask_epi8(special));
}

// Non-zero where U+2028 or U+2029 (E2 80 A8, E2 80 A9) ends in v, given
// the one and two bytes before each of its bytes.
[[gnu::always_inline]] inline __m256i separatorEnds(__m256i v, __m256i prev1,
                                                    __m256i prev2,
                                                    const Splats& k) {
  const __m256i last = _mm256_cmpeq_epi8(_mm256_or_si256(v, k[s01]), k[sA9]);
  const __m256i middle = _mm256_cmpeq_epi8(prev1, k[s80]);
  const __m256i first = _mm256_cmpeq_epi8(prev2, k[sE2]);
  return _mm256_and_si256(_mm256_and_si256(last, middle), first);
}

// Bit i set where byte i of v starts U+2028 or U+2029 that ends in the
// block.
[[gnu::always_inline]] inline unsigned lineSeparators(__m256i v,
                                                      const Splats& k) {
  return static_cast<unsigned>(_mm256_movemask_epi8(
             separatorEnds(v, before<1>(v), before<2>(v), k))) >>
         2;
}

// Blocks of 32, UTF-8 included, as blocksSSE2: a block of printable
// ASCII and well-formed sequences is copied whole; a block with an
// ill-formed one goes a character at a time.
template <typename Tab>
[[gnu::always_inline]] inline const Byte* blocksAVX2(char*& dst, const Byte* p,
                                                     const Byte* s,
                                                     const Byte* end,
                                                     const Byte* readable,
                                                     Tab& tab) {
  const Splats k;
  char* d = dst;
  while (p < s && readable - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
    const bool whole = end - p >= 32;
    unsigned mask = asciiSpecialAVX2(v, k);
    if (!whole) mask |= ~((1u << (end - p)) - 1);
    if (_mm256_movemask_epi8(v) != 0) {
      const __m256i errors = utf8Errors(v, k);
      if (!_mm256_testz_si256(errors, errors)) {
        // An ill-formed sequence, or one cut off by the end (the zeros
        // after it are no continuation): a character at a time.
        const Byte* block = whole ? p + 32 : end;
        while (p < block && p < s) p = one(d, p, end, tab);
        continue;
      }
      mask |= lineSeparators(v, k);
      if (whole) {
        // A sequence that runs past the block starts the next one.
        if (p[31] >= 0xC0)
          mask |= 1u << 31;
        else if (p[30] >= 0xE0)
          mask |= 1u << 30;
        else if (p[29] >= 0xF0)
          mask |= 1u << 29;
      }
    }
    if (mask == 0) {
      p += 32;
      d += 32;
      continue;
    }
    const auto plain = static_cast<unsigned>(__builtin_ctz(mask));
    p += plain;
    d += plain;
    // A lead byte whose sequence runs past the block starts the next one;
    // anything else that stopped the block goes by the rule of one().
    if (p < end && !(whole && plain >= 29 && *p >= 0xC0))
      p = one(d, p, end, tab);
  }
  dst = d;
  return p;
}

constexpr std::size_t kBlock = 32;

// before<N>(v) with the block before v in place of zeros.
template <int N>
[[gnu::always_inline]] inline __m256i after(__m256i v, __m256i prev) {
  const __m256i low = _mm256_permute2x128_si256(prev, v, 0x21);
  return _mm256_alignr_epi8(v, low, 16 - N);
}

// The escapes of a range of fewer than 256 bytes: bit i of word i / 64
// is set where byte i is ASCII and not plain, its TABs included. Kept as
// the halves that the blocks of 32 give, read as words of 64.
struct RangeMarks {
  std::size_t words;
  std::uint32_t halves[9];
  std::uint64_t word(std::size_t i) const {
    std::uint64_t w;
    std::memcpy(&w, halves + 2 * i, sizeof w);  // x86 is little-endian
    return w;
  }
};

// Marks [p, p + n) for n < 256 a block of 32 at a time, reading blocks
// past the end; false where the range holds ill-formed UTF-8 or U+2028 or
// U+2029, which go a character at a time. Only a block with bytes from
// 0x80 is checked as UTF-8, and an ASCII block after one only for a
// sequence the block before left unfinished.
[[gnu::always_inline]] inline bool markRange(const Byte* p, std::size_t n,
                                             RangeMarks& marks,
                                             const Splats& k) {
  // The blocks cover the range and a zero after it, so that a sequence cut
  // off by the end is ill-formed; bytes past the range are taken as zeros.
  const std::size_t last = n / 32;
  const std::size_t valid = n % 32;  // the range's bytes in the last block
  alignas(64) static constexpr Byte kWindow[64] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  __m256i prev = _mm256_setzero_si256();
  __m256i bad = _mm256_setzero_si256();
  bool prevHigh = false;
  auto check = [&](__m256i v) {
    const bool high = _mm256_movemask_epi8(v) != 0;
    if (high) {
      const __m256i prev1 = after<1>(v, prev), prev2 = after<2>(v, prev);
      bad = _mm256_or_si256(bad,
                            utf8Errors(v, prev1, prev2, after<3>(v, prev), k));
      // U+2028 and U+2029 are escaped: left to the scan by characters.
      bad = _mm256_or_si256(bad, separatorEnds(v, prev1, prev2, k));
    } else if (prevHigh) {
      // A lead byte among the last three of the block before.
      bad = _mm256_or_si256(bad, _mm256_subs_epu8(prev, k[sUnfinished]));
    }
    prevHigh = high;
    prev = v;
  };
  for (std::size_t i = 0; i < last; ++i) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    marks.halves[i] = asciiSpecialAVX2(v, k);
    check(v);
  }
  const __m256i v = _mm256_and_si256(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * last)),
      _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(kWindow + 32 - valid)));
  // The zeros past the range are controls, not escapes.
  marks.halves[last] =
      asciiSpecialAVX2(v, k) & ((std::uint32_t{1} << valid) - 1);
  marks.halves[last + 1] = 0;
  check(v);
  marks.words = last / 2 + 1;
  return _mm256_testz_si256(bad, bad);
}

// What a view's TABs stand for in its object, in their order (the fifth
// and later each end an extra and start the next), each stored as a block
// of 16; the TAB after each.
alignas(16) constexpr char kTabNames[5][16] = {
    "\",\"selector\":\"", "\",\"host\":\"", "\",\"port\":", ",\"extras\":[\"",
    "\",\""};
constexpr std::size_t kTabNameSize[5] = {14, 10, 9, 12, 3};
constexpr std::uint8_t kNextTab[5] = {1, 2, 3, 4, 4};

// The room lineObject() may store into: six bytes a byte of the range, the
// names, and the blocks stored past the end.
constexpr std::size_t kLineObjectRoom = 2048;
static_assert(6 * 255 + 64 + 16 + 14 + 10 + 9 + 12 + 32 + 32 <=
              kLineObjectRoom);

// The whole object of the reader's own view, at d, in one scan of its
// line: the fields from the description to the line's end lie one after
// another split by TABs, so the escapes and the TABs of all are found at
// once and each TAB becomes what lies between two fields in the object.
// The port goes with them: such a view holds it only as plain digits (its
// canonical text), which the object writes as they are. Gives the end of
// what it wrote, or nullptr (nothing that counts written) where the type
// byte is not plain, the line is 257 bytes or more, or its fields hold
// ill-formed UTF-8 or U+2028 or U+2029: those go field by field.
[[gnu::always_inline]] inline char* lineObject(char* d, const ItemView& item,
                                               Lead lead) {
  const std::string_view line = ViewAccess::line(item);
  const auto type = static_cast<Byte>(line[0]);
  const std::size_t n = line.size() - 1;
  if (!kPlain[type] || n >= 256) return nullptr;
  const auto p = reinterpret_cast<const Byte*>(line.data()) + 1;
  const Splats k;
  RangeMarks marks;
  if (!markRange(p, n, marks, k)) return nullptr;

  static constexpr char kItems[16] = "{\"items\":[";
  static constexpr char kOpening[32] = "{\"type\":\" \",\"description\":\"";
  if (lead == Lead::first) {
    std::memcpy(d, kItems, 16);
    d += sizeof "{\"items\":[" - 1;
  } else if (lead == Lead::next) {
    *d++ = ',';
  }
  std::memcpy(d, kOpening, 32);
  d[9] = static_cast<char>(type);
  d += sizeof "{\"type\":\" \",\"description\":\"" - 1;

  // Each run of copied bytes goes in blocks of 32, stored past its end
  // where the next bytes will be stored; the first block even for an empty
  // run, as most runs are shorter than one and the line may be read past.
  auto copy = [](char* to, const Byte* from, std::size_t bytes) {
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(to),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
    if (bytes > 32) [[unlikely]] {
      for (std::size_t i = 32; i < bytes; i += 32)
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(to + i),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)));
    }
  };
  std::size_t from = 0;
  std::uint8_t tabs = 0;
  for (std::size_t i = 0; i < marks.words; ++i) {
    for (std::uint64_t m = marks.word(i); m != 0; m &= m - 1) {
      const std::size_t at =
          64 * i + static_cast<std::size_t>(__builtin_ctzll(m));
      copy(d, p + from, at - from);
      d += at - from;
      if (p[at] == '\t') {
        std::memcpy(d, kTabNames[tabs], 16);
        d += kTabNameSize[tabs];
        tabs = kNextTab[tabs];
      } else {
        d = putEscape(d, p[at]);
      }
      from = at + 1;
    }
  }
  copy(d, p + from, n - from);
  d += n - from;
  // A cached view has its port, so at least three TABs.
  static constexpr char kNoExtras[16] = ",\"extras\":[]}";
  static constexpr char kExtrasEnd[16] = "\"]}";
  const bool none = tabs == 3;
  std::memcpy(d, none ? kNoExtras : kExtrasEnd, 16);
  return d + (none ? sizeof ",\"extras\":[]}" - 1 : sizeof "\"]}" - 1);
}

constexpr bool kWholeLine = true;

template <typename Tab = NoBreaks>
[[gnu::always_inline]] inline const Byte* blocks(char*& dst, const Byte* p,
                                                 const Byte* s, const Byte* end,
                                                 const Byte* readable,
                                                 Tab&& tab = {}) {
  return blocksAVX2(dst, p, s, end, readable, tab);
}

#include "gopher/text/json_item.inc"

}  // namespace avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif

constexpr JsonKernel kPortable{portable::appendItem, portable::appendView,
                               portable::appendMenuView, portable::itemSize};
#if defined(GOPHER_X86)
constexpr JsonKernel kSSE2{sse2::appendItem, sse2::appendView,
                           sse2::appendMenuView, sse2::itemSize};
constexpr JsonKernel kAVX2{avx2::appendItem, avx2::appendView,
                           avx2::appendMenuView, avx2::itemSize};
#endif

}  // namespace

#if defined(GOPHER_X86)
const JsonKernel* const kJsonKernels[3] = {&kPortable, &kSSE2, &kAVX2};
#else
const JsonKernel* const kJsonKernels[3] = {&kPortable, &kPortable, &kPortable};
#endif
static_assert(static_cast<std::size_t>(Simd::avx2) + 1 ==
              std::size(kJsonKernels));

}  // namespace gopher::detail
