#include "gopher/detail/lines.h"

#include <cstring>  // std::memchr, std::memmove

namespace gopher::detail {

LineReader::LineReader(Source& source)
    : source_(source), buf_(new char[kInitialSize]) {}

LineReader::Status LineReader::next(std::string_view& line) {
  std::size_t scanned = start_;  // bytes before this are known to hold no LF
  for (;;) {
    if (const void* lf =
            std::memchr(buf_.get() + scanned, '\n', end_ - scanned)) {
      const std::size_t at = static_cast<const char*>(lf) - buf_.get();
      line = std::string_view(buf_.get() + start_, at - start_);
      start_ = at + 1;
      return Status::line;
    }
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
    }
    scanned = end_;
    if (end_ == size_) {
      if (size_ == kMaxSize) return Status::tooLong;
      std::unique_ptr<char[]> bigger(new char[size_ * 2]);
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      size_ *= 2;
    }
    Result<std::size_t> got = source_.Read(buf_.get() + end_, size_ - end_);
    if (!got) {
      error_ = std::move(got).error();
      return Status::failed;
    }
    if (*got == 0) eof_ = true;
    end_ += *got;
  }
}

}  // namespace gopher::detail
