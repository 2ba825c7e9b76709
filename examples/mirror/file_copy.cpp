#include "file_copy.h"

namespace mirror {

namespace {

// A file whose reply fits in this many bytes is held in memory until it is
// whole; a larger one streams to its temporary.
constexpr std::size_t kHeldFile = 64 * 1024;

}  // namespace

gopher::Result<void> FileCopy::data(std::string_view bytes) {
  digest_.add(bytes);
  size_ += bytes.size();
  if (maxSize_ && size_ > *maxSize_) return gopher::Error(kTooBig);
  if (path_ != nullptr && !out_ && held_.size() + bytes.size() > kHeldFile) {
    auto made = store_->create(*path_);
    if (!made) return std::move(made).error();
    out_.emplace(std::move(*made));
    if (auto w = out_->write(held_.data(), held_.size()); !w) return w;
    std::string().swap(held_);
  }
  if (out_) {
    if (auto w = out_->write(bytes.data(), bytes.size()); !w) return w;
  } else if (path_ != nullptr) {
    held_ += bytes;
  }
  budget_.arrived(bytes.size());
  return {};
}

gopher::Result<void> FileCopy::commit() {
  if (path_ == nullptr) return {};
  if (!out_) {
    auto made = store_->create(*path_);
    if (!made) return std::move(made).error();
    out_.emplace(std::move(*made));
    if (auto w = out_->write(held_.data(), held_.size()); !w) return w;
  }
  return out_->commit();
}

}  // namespace mirror
