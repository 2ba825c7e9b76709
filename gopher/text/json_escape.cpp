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

namespace portable {

constexpr std::size_t kBlock = 0;

// No scan of a line's fields at once here: each goes by blocks().
constexpr bool lineFields(char*&, const Byte*, const Byte*) { return false; }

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

constexpr bool lineFields(char*&, const Byte*, const Byte*) { return false; }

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
#pragma clang attribute push(__attribute__((target("avx2"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace avx2 {

// The bytes of v shifted by N toward the end, with zeros (ASCII) before the
// block: the one, two and three bytes before each.
template <int N>
[[gnu::always_inline]] inline __m256i before(__m256i v) {
  const __m256i low = _mm256_permute2x128_si256(v, v, 0x08);
  return _mm256_alignr_epi8(v, low, 16 - N);
}

[[gnu::always_inline]] inline __m256i table(const std::array<Byte, 16>& t) {
  const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&t));
  return _mm256_broadcastsi128_si256(half);
}

[[gnu::always_inline]] inline __m256i highNibble(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

[[gnu::always_inline]] inline __m256i equal(__m256i v, int c) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(c)));
}

// The UTF-8 check of Keiser and Lemire, over a block that starts at a
// character boundary: non-zero where a sequence in it is ill-formed by
// RFC 3629 (overlong, a surrogate, past U+10FFFF, a continuation byte too
// many or too few). A sequence cut off by the block's end is not seen.
[[gnu::always_inline]] inline __m256i utf8Errors(__m256i v, __m256i prev1,
                                                 __m256i prev2, __m256i prev3) {
  constexpr Byte tooShort = 1 << 0, tooLong = 1 << 1, overlong3 = 1 << 2,
                 tooLarge = 1 << 3, surrogate = 1 << 4, overlong2 = 1 << 5,
                 tooLarge1000 = 1 << 6, overlong4 = 1 << 6, twoConts = 1 << 7;
  constexpr Byte carry = tooShort | tooLong | twoConts;
  static constexpr std::array<Byte, 16> firstHigh = {
      tooLong,
      tooLong,
      tooLong,
      tooLong,
      tooLong,
      tooLong,
      tooLong,
      tooLong,
      twoConts,
      twoConts,
      twoConts,
      twoConts,
      tooShort | overlong2,
      tooShort,
      tooShort | overlong3 | surrogate,
      tooShort | tooLarge | tooLarge1000 | overlong4};
  static constexpr std::array<Byte, 16> firstLow = {
      carry | overlong3 | overlong2 | overlong4,
      carry | overlong2,
      carry,
      carry,
      carry | tooLarge,
      carry | tooLarge | tooLarge1000,
      carry | tooLarge | tooLarge1000,
      carry | tooLarge | tooLarge1000,
      carry | tooLarge | tooLarge1000,
      carry | tooLarge | tooLarge1000,
      carry | tooLarge | tooLarge1000,
      carry | tooLarge | tooLarge1000,
      carry | tooLarge | tooLarge1000,
      carry | tooLarge | tooLarge1000 | surrogate,
      carry | tooLarge | tooLarge1000,
      carry | tooLarge | tooLarge1000};
  static constexpr std::array<Byte, 16> secondHigh = {
      tooShort,
      tooShort,
      tooShort,
      tooShort,
      tooShort,
      tooShort,
      tooShort,
      tooShort,
      tooLong | overlong2 | twoConts | overlong3 | tooLarge1000 | overlong4,
      tooLong | overlong2 | twoConts | overlong3 | tooLarge,
      tooLong | overlong2 | twoConts | surrogate | tooLarge,
      tooLong | overlong2 | twoConts | surrogate | tooLarge,
      tooShort,
      tooShort,
      tooShort,
      tooShort};
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i special = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(table(firstHigh), highNibble(prev1)),
                       _mm256_shuffle_epi8(table(firstLow),
                                           _mm256_and_si256(prev1, nibble))),
      _mm256_shuffle_epi8(table(secondHigh), highNibble(v)));
  // The third and fourth bytes of a sequence must be continuations.
  const __m256i third =
      _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth =
      _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must =
      _mm256_and_si256(_mm256_or_si256(third, fourth),
                       _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must, special);
}

// Over a block that starts at a character boundary, with zeros before it.
[[gnu::always_inline]] inline __m256i utf8Errors(__m256i v) {
  return utf8Errors(v, before<1>(v), before<2>(v), before<3>(v));
}

// Bit i set where byte i of v is ASCII and not plain.
[[gnu::always_inline]] inline unsigned asciiSpecialAVX2(__m256i v) {
  const __m256i control =
      _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v);
  // '"' and '&' differ in one bit, and so do '<' and '>'.
  const __m256i special = _mm256_or_si256(
      _mm256_or_si256(control,
                      equal(_mm256_or_si256(v, _mm256_set1_epi8(4)), '&')),
      _mm256_or_si256(equal(_mm256_or_si256(v, _mm256_set1_epi8(2)), '>'),
                      equal(v, '\\')));
  return static_cast<unsigned>(_mm256_movemask_epi8(special));
}

// Bit i set where byte i of v starts U+2028 or U+2029 (E2 80 A8, E2 80 A9)
// that ends in the block.
[[gnu::always_inline]] inline unsigned lineSeparators(__m256i v) {
  const __m256i last = equal(_mm256_or_si256(v, _mm256_set1_epi8(1)), 0xA9);
  const __m256i middle = equal(before<1>(v), 0x80);
  const __m256i first = equal(before<2>(v), 0xE2);
  return static_cast<unsigned>(_mm256_movemask_epi8(
             _mm256_and_si256(_mm256_and_si256(last, middle), first))) >>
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
  char* d = dst;
  while (p < s && readable - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
    const bool whole = end - p >= 32;
    unsigned mask = asciiSpecialAVX2(v);
    if (!whole) mask |= ~((1u << (end - p)) - 1);
    if (_mm256_movemask_epi8(v) != 0) {
      const __m256i errors = utf8Errors(v);
      if (!_mm256_testz_si256(errors, errors)) {
        // An ill-formed sequence, or one cut off by the end (the zeros
        // after it are no continuation): a character at a time.
        const Byte* block = whole ? p + 32 : end;
        while (p < block && p < s) p = one(d, p, end, tab);
        continue;
      }
      mask |= lineSeparators(v);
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
    const auto k = static_cast<unsigned>(__builtin_ctz(mask));
    p += k;
    d += k;
    // A lead byte whose sequence runs past the block starts the next one;
    // anything else that stopped the block goes by the rule of one().
    if (p < end && !(whole && k >= 29 && *p >= 0xC0)) p = one(d, p, end, tab);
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

// utf8Errors(v) where v follows the block prev, whose sequences may run
// into v.
[[gnu::always_inline]] inline __m256i utf8ErrorsAfter(__m256i v, __m256i prev) {
  return utf8Errors(v, after<1>(v, prev), after<2>(v, prev), after<3>(v, prev));
}

// The description, selector and host of a line, [p, end) with the TAB at
// end, in one pass: a block at a time their plain bytes, UTF-8 and the
// TABs between them are found, then the bytes copied between the
// escapes. Declines (gives false, writing nothing that counts) a range of
// 256 bytes or more, ill-formed UTF-8 and U+2028 or U+2029, which go to
// blocks() field by field.
[[gnu::always_inline]] inline bool lineFields(char*& dst, const Byte* p,
                                              const Byte* end) {
  const auto n = static_cast<std::size_t>(end - p);
  if (n >= 256) return false;
  // The blocks cover the range and the TAB after it, so that a sequence
  // cut off by a field's end is seen as ill-formed; bytes past the TAB are
  // taken as zeros.
  const std::size_t count = n / 32 + 1;
  alignas(64) static constexpr Byte kWindow[64] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint32_t masks[8];
  __m256i v[8];
  __m256i high = _mm256_setzero_si256();
  for (std::size_t i = 0; i < count; ++i) {
    v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    masks[i] = asciiSpecialAVX2(v[i]);
    high = _mm256_or_si256(high, v[i]);
  }
  const std::size_t valid = n + 1 - 32 * (count - 1);  // 1 to 32
  const __m256i keep = _mm256_loadu_si256(
      reinterpret_cast<const __m256i*>(kWindow + 32 - valid));
  v[count - 1] = _mm256_and_si256(v[count - 1], keep);
  masks[count - 1] &= (std::uint32_t{1} << (valid - 1)) - 1;
  if (_mm256_movemask_epi8(high) != 0) {
    __m256i prev = _mm256_setzero_si256();
    __m256i bad = _mm256_setzero_si256();
    for (std::size_t i = 0; i < count; ++i) {
      bad = _mm256_or_si256(bad, utf8ErrorsAfter(v[i], prev));
      // U+2028 and U+2029 are escaped: left to blocks().
      const __m256i last =
          equal(_mm256_or_si256(v[i], _mm256_set1_epi8(1)), 0xA9);
      const __m256i middle = equal(after<1>(v[i], prev), 0x80);
      const __m256i first = equal(after<2>(v[i], prev), 0xE2);
      bad = _mm256_or_si256(
          bad, _mm256_and_si256(_mm256_and_si256(last, middle), first));
      prev = v[i];
    }
    if (!_mm256_testz_si256(bad, bad)) return false;
  }
  // Each run of copied bytes goes in blocks of 32, stored past its end
  // where the next bytes will be stored; the first block even for an empty
  // run, as most runs are shorter than one and the range may be read past.
  auto copy = [](char* d, const Byte* s, std::size_t k) {
    std::size_t i = 0;
    do
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(d + i),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
    while ((i += 32) < k);
  };
  char* d = dst;
  std::size_t from = 0;
  Breaks breaks;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::uint32_t m = masks[i]; m != 0; m &= m - 1) {
      const std::size_t at =
          32 * i + static_cast<std::size_t>(__builtin_ctz(m));
      copy(d, p + from, at - from);
      d += at - from;
      d = p[at] == '\t' ? breaks(d) : putEscape(d, p[at]);
      from = at + 1;
    }
  }
  copy(d, p + from, n - from);
  dst = d + (n - from);
  return true;
}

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

// By Simd's value: one load where a menu's every line asks.
#if defined(GOPHER_X86)
constexpr const JsonKernel* kKernels[] = {&kPortable, &kSSE2, &kAVX2};
#else
constexpr const JsonKernel* kKernels[] = {&kPortable, &kPortable, &kPortable};
#endif
static_assert(static_cast<std::size_t>(Simd::avx2) + 1 == std::size(kKernels));

}  // namespace

const JsonKernel& jsonKernel() noexcept {
  return *kKernels[static_cast<std::size_t>(simdInUse())];
}

}  // namespace gopher::detail
