#include "gopher/detail/lines.h"

#include <cstring>  // std::memmove, std::memcpy

#if defined(__SSE2__)
#include <emmintrin.h>  // _mm_cmpeq_epi8, _mm_movemask_epi8
#endif

namespace gopher::detail {

namespace {

// Bit i of `lf` (of `tab`) is set when byte i of the 64 at p is an LF (a
// TAB): one pass over the bytes for both.
inline void mark(const char* p, std::uint64_t& lf, std::uint64_t& tab) {
#if defined(__SSE2__)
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
#else
  lf = tab = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    lf |= static_cast<std::uint64_t>(p[i] == '\n') << i;
    tab |= static_cast<std::uint64_t>(p[i] == '\t') << i;
  }
#endif
}

}  // namespace

// The buffer is zeroed so that the bytes past the data, which the 64-byte
// blocks read, are never indeterminate.
LineReader::LineReader(Source& source)
    : source_(source),
      buf_(new char[kInitialSize]()),
      lfBits_(kInitialSize / kWord),
      tabBits_(kInitialSize / kWord) {}

void LineReader::index(std::size_t from) {
  for (std::size_t w = from / kWord; w * kWord < end_; ++w) {
    const char* p = buf_.get() + w * kWord;
    // Bits past the end are cleared: those bytes are not data yet.
    const std::size_t valid = end_ - w * kWord;
    const std::uint64_t keep =
        valid >= kWord ? ~std::uint64_t{0} : (std::uint64_t{1} << valid) - 1;
    std::uint64_t lf, tab;
    mark(p, lf, tab);
    lfBits_[w] = lf & keep;
    tabBits_[w] = tab & keep;
  }
}

// next() has found no LF in the unread bytes: only what arrives is searched.
LineReader::Status LineReader::refill(std::string_view& line) {
  for (;;) {
    if (eof_) {
      if (start_ == end_) return Status::end;
      line = std::string_view(buf_.get() + start_, end_ - start_);
      start_ = end_;
      return Status::line;
    }
    // Make room: move the partial line to the front, then grow if it fills
    // the buffer, up to the limit.
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      index(0);
    }
    if (end_ == size_) {
      if (size_ == kMaxSize) return Status::tooLong;
      std::unique_ptr<char[]> bigger(new char[size_ * 2]());
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      size_ *= 2;
      lfBits_.resize(size_ / kWord);
      tabBits_.resize(size_ / kWord);
    }
    Result<std::size_t> got = source_.Read(buf_.get() + end_, size_ - end_);
    if (!got) {
      error_ = std::move(got).error();
      return Status::failed;
    }
    if (*got == 0) eof_ = true;
    const std::size_t before = end_;
    end_ += *got;
    index(before);
    if (before < end_) {
      const std::size_t at = findLF(before);
      if (at < end_) {
        line = std::string_view(buf_.get() + start_, at - start_);
        start_ = at + 1;
        return Status::line;
      }
    }
  }
}

}  // namespace gopher::detail
