#include "gopher/text/lines.h"

#include <algorithm>  // std::max, std::min
#include <cstring>    // std::memmove, std::memcpy, std::memset
#include <new>        // std::nothrow
#include <utility>    // std::exchange

#include "gopher/text/simd.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>  // SSE2 and, in a function built for it, AVX2
#define GOPHER_X86 1
#endif

namespace gopher::detail {

namespace {

// Bit i of `lf` (of `tab`) is set when byte i of the 64 at p is an LF (a
// TAB): one pass over the bytes for both, in the build of each scan.
[[gnu::always_inline]] inline void markPortable(const char* p,
                                                std::uint64_t& lf,
                                                std::uint64_t& tab) {
  lf = tab = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    lf |= static_cast<std::uint64_t>(p[i] == '\n') << i;
    tab |= static_cast<std::uint64_t>(p[i] == '\t') << i;
  }
}

#if defined(GOPHER_X86)
[[gnu::always_inline]] inline void markSSE2(const char* p, std::uint64_t& lf,
                                            std::uint64_t& tab) {
  const __m128i nl = _mm_set1_epi8('\n'), ht = _mm_set1_epi8('\t');
  lf = tab = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i block =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    lf |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(
              _mm_movemask_epi8(_mm_cmpeq_epi8(block, nl))))
          << (16 * k);
    tab |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(
               _mm_movemask_epi8(_mm_cmpeq_epi8(block, ht))))
           << (16 * k);
  }
}

[[gnu::target("avx2"), gnu::always_inline]] inline void markAVX2(
    const char* p, std::uint64_t& lf, std::uint64_t& tab) {
  const __m256i nl = _mm256_set1_epi8('\n'), ht = _mm256_set1_epi8('\t');
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  auto bits = [](int mask) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(mask));
  };
  lf = bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, nl))) |
       bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, nl))) << 32;
  tab = bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, ht))) |
        bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, ht))) << 32;
}
#endif

// Marks the 64-byte blocks from word w on that hold data (of `data`
// bytes); bits past the end are cleared, as those bytes are not data yet.
template <typename Mark>
[[gnu::always_inline]] inline void markWords(const char* buf,
                                             std::uint64_t* lfs,
                                             std::uint64_t* tabs, std::size_t w,
                                             std::size_t data, Mark mark) {
  for (; w * 64 < data; ++w) {
    const std::size_t valid = data - w * 64;
    const std::uint64_t keep =
        valid >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << valid) - 1;
    std::uint64_t lf, tab;
    mark(buf + w * 64, lf, tab);
    lfs[w] = lf & keep;
    tabs[w] = tab & keep;
  }
}

void markPortableWords(const char* buf, std::uint64_t* lf, std::uint64_t* tab,
                       std::size_t w, std::size_t data) {
  markWords(buf, lf, tab, w, data,
            [](const char* p, std::uint64_t& l, std::uint64_t& t) {
              markPortable(p, l, t);
            });
}

#if defined(GOPHER_X86)
void markSSE2Words(const char* buf, std::uint64_t* lf, std::uint64_t* tab,
                   std::size_t w, std::size_t data) {
  markWords(buf, lf, tab, w, data,
            [](const char* p, std::uint64_t& l, std::uint64_t& t) {
              markSSE2(p, l, t);
            });
}

[[gnu::target("avx2")]] void markAVX2Words(const char* buf, std::uint64_t* lf,
                                           std::uint64_t* tab, std::size_t w,
                                           std::size_t data) {
  // Whole words first, without the mask that only the last one needs.
  for (const std::size_t whole = data / 64; w < whole; ++w)
    markAVX2(buf + w * 64, lf[w], tab[w]);
  if (w * 64 < data) {
    const std::uint64_t keep = (std::uint64_t{1} << (data - w * 64)) - 1;
    std::uint64_t l, t;
    markAVX2(buf + w * 64, l, t);
    lf[w] = l & keep;
    tab[w] = t & keep;
  }
}
#endif

constexpr std::size_t roundUp(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

}  // namespace

LineBuffer::LineBuffer(LineBuffer&& other) noexcept
    : block_(std::move(other.block_)),
      buf_(std::exchange(other.buf_, nullptr)),
      lf_(std::exchange(other.lf_, nullptr)),
      tab_(std::exchange(other.tab_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      start_(std::exchange(other.start_, 0)),
      end_(std::exchange(other.end_, 0)),
      data_(std::exchange(other.data_, 0)),
      scanned_(std::exchange(other.scanned_, 0)),
      readSize_(other.readSize_),
      eof_(std::exchange(other.eof_, false)),
      stopped_(std::exchange(other.stopped_, false)) {}

LineBuffer& LineBuffer::operator=(LineBuffer&& other) noexcept {
  if (this != &other) {
    block_ = std::move(other.block_);
    buf_ = std::exchange(other.buf_, nullptr);
    lf_ = std::exchange(other.lf_, nullptr);
    tab_ = std::exchange(other.tab_, nullptr);
    size_ = std::exchange(other.size_, 0);
    start_ = std::exchange(other.start_, 0);
    end_ = std::exchange(other.end_, 0);
    data_ = std::exchange(other.data_, 0);
    scanned_ = std::exchange(other.scanned_, 0);
    readSize_ = other.readSize_;
    eof_ = std::exchange(other.eof_, false);
    stopped_ = std::exchange(other.stopped_, false);
  }
  return *this;
}

void LineBuffer::index(std::size_t from) noexcept {
  static_assert(kWord == 64);
  switch (simdInUse()) {
#if defined(GOPHER_X86)
    case Simd::avx2:
      markAVX2Words(buf_, lf_, tab_, from / kWord, data_);
      break;
    case Simd::sse2:
      markSSE2Words(buf_, lf_, tab_, from / kWord, data_);
      break;
#endif
    default:
      markPortableWords(buf_, lf_, tab_, from / kWord, data_);
  }
  // peek() reads up to two words past the marked ones: zeros there rather
  // than memory nothing has written (zeroing all the marks of a large
  // buffer would cost a small menu a page fault per 32 KiB of it).
  const std::size_t w = roundUp(data_, kWord) / kWord;
  lf_[w] = lf_[w + 1] = tab_[w] = tab_[w + 1] = 0;
}

LineBuffer::Status LineBuffer::slowNext(std::string_view& line,
                                        std::size_t at) noexcept {
  // Only what the inline search has not seen is searched: a line that
  // arrives a byte at a time costs no more than one that arrives whole.
  std::size_t from = std::max(at, scanned_);
  const std::size_t window = std::min(data_, start_ + kMaxLine);
  if (from < window) {
    const std::size_t lf = findLF(from, window);
    if (lf < window) {
      line = std::string_view(buf_ + start_, lf - start_);
      start_ = lf + 1;
      end_ = window;
      return Status::line;
    }
    from = window;
  }
  // No LF in [start_, from); from is the end of the window.
  end_ = start_;
  scanned_ = from;
  if (from - start_ >= kMaxLine) return Status::tooLong;
  if (!eof_) return Status::more;
  if (start_ == data_) return Status::end;
  line = std::string_view(buf_ + start_, data_ - start_);
  start_ = end_ = data_;
  return Status::line;
}

// The bytes past the data up to the end of its 64-byte block, which the
// block scan reads, and the padding after it are zeroed so that they are
// never indeterminate; the rest is left for reads to fill. Zeroing a whole
// buffer of a large read size would cost a small menu a page fault per 4 KiB.
void LineBuffer::clearTail() noexcept {
  const std::size_t end =
      std::min(roundUp(data_, kWord) + kPadding, size_ + kPadding);
  if (end > data_) std::memset(buf_ + data_, 0, end - data_);
}

bool LineBuffer::resize(std::size_t size) noexcept {
  const std::size_t words = size / kWord + kSpareWords;
  auto* block = static_cast<char*>(::operator new(
      size + kPadding + 2 * words * sizeof(std::uint64_t), std::nothrow));
  if (block == nullptr) return false;
  if (data_ > 0) std::memcpy(block, buf_, data_);
  block_.reset(block);
  buf_ = block;
  lf_ = reinterpret_cast<std::uint64_t*>(block + size + kPadding);
  tab_ = lf_ + words;
  size_ = size;
  clearTail();
  index(0);
  return true;
}

std::span<char> LineBuffer::space() noexcept {
  // The partial line moves to the front: only it is kept.
  if (start_ > 0) {
    const std::size_t unread = data_ - start_;
    if (unread > 0) std::memmove(buf_, buf_ + start_, unread);
    end_ -= start_;
    scanned_ = scanned_ > start_ ? scanned_ - start_ : 0;
    start_ = 0;
    data_ = unread;
    index(0);
  }
  std::size_t size =
      std::max(size_, roundUp(std::max(readSize_, kInitialSize), kWord));
  if (data_ == size) {
    // A line fills the buffer: it grows, up to the longest line.
    if (size >= kMaxLine) return {};
    size = std::min(2 * size, kMaxLine);
  }
  if (size != size_ && !resize(size)) return {};
  return {buf_ + data_, std::min(readSize_, size_ - data_)};
}

void LineBuffer::commit(std::size_t n) noexcept {
  if (stopped_) return;
  const std::size_t before = data_;
  data_ += std::min(n, size_ - data_);
  clearTail();
  index(before);
}

}  // namespace gopher::detail
