// A file's reply on its way to its copy: held in memory while it is small
// (for the store's threads to write once whole), else streamed to its
// temporary; and the byte budget that the files of a run share.
#pragma once

#include <gopher/gopher.h>

#include <cstdint>      // std::uint64_t
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "crawl.h"
#include "digest.h"
#include "fetch.h"
#include "layout.h"
#include "settings.h"
#include "store.h"

namespace mirror {

// The error that ends a file over -max-file-size: a skip, not a failure,
// and not worth another try.
inline const std::string kTooBig = "over -max-file-size";

// -max-bytes: the bytes of files stored, and of those on their way.
class Budget {
 public:
  Budget(const Settings& settings, Tally& tally)
      : settings_(settings), tally_(tally) {}
  // Whether they have reached -max-bytes.
  bool reached() const {
    return settings_.maxBytes && tally_.stored + flight_ >= *settings_.maxBytes;
  }
  // Bytes of a file as they come, counted.
  void arrived(std::size_t n) {
    tally_.bytes += n;
    flight_ += n;
  }
  // A file's try has ended: its bytes kept, or not.
  void ended(std::uint64_t n, bool stored) {
    flight_ -= n;
    if (stored) tally_.stored += n;
  }

 private:
  const Settings& settings_;
  Tally& tally_;
  std::uint64_t flight_ = 0;  // bytes of files in flight
};

class FileCopy final : public Sink {
 public:
  // `path` null: kept nowhere (a dry run).
  FileCopy(const Settings& settings, Budget& budget, Store* store,
           const Path* path)
      : maxSize_(settings.maxFileSize),
        budget_(budget),
        store_(store),
        path_(path) {}
  gopher::Result<void> data(std::string_view bytes) override;
  // Whether the whole reply is in held(), no temporary made for it yet.
  bool whole() const { return path_ != nullptr && !out_; }
  std::string& held() { return held_; }
  // The copy written (held, on this thread) and renamed into place.
  gopher::Result<void> commit();
  std::string digest() { return digest_.finish(); }
  std::uint64_t size() const { return size_; }

 private:
  const std::optional<std::uint64_t> maxSize_;
  Budget& budget_;
  Store* store_;
  const Path* path_;
  std::optional<Pending> out_;
  std::string held_;
  Digest digest_;
  std::uint64_t size_ = 0;
};

}  // namespace mirror
